// A bounded ring of values with many producers and one consumer, after Dmitry Vyukov's
// bounded queue: a producer claims a position with one compare-and-swap and publishes its
// slot by the slot's turn counter; nobody ever waits for anybody, a full ring refuses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quilnex::util {

template <class T, std::size_t Slots>
class MpscRing {
  static_assert(Slots > 0 && (Slots & (Slots - 1)) == 0, "a power of two");

 public:
  // Every slot is written once here, so that no producer takes a page fault later.
  MpscRing() : cells_(new Cell[Slots]) {
    for (std::size_t i = 0; i < Slots; ++i) cells_[i].turn.store(i, std::memory_order_relaxed);
  }

  // `fill(T&)` writes the claimed slot in place; false (nothing called) when the ring is
  // full. `position`, when given, gets the slot's place in the order of everything pushed
  // (0 for the first): the consumer takes them in that order.
  template <class Fill>
  bool push(Fill&& fill, std::uint64_t* position = nullptr) {
    std::uint64_t pos = head_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
      cell = &cells_[pos & (Slots - 1)];
      const std::uint64_t turn = cell->turn.load(std::memory_order_acquire);
      const auto diff = static_cast<std::int64_t>(turn - pos);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;  // the consumer has not freed this slot yet
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    fill(cell->value);
    cell->turn.store(pos + 1, std::memory_order_release);
    if (position != nullptr) *position = pos;
    return true;
  }

  // The consumer: the next published value, or null when there is none (yet).
  const T* front() const {
    const Cell& cell = cells_[tail_ & (Slots - 1)];
    return cell.turn.load(std::memory_order_acquire) == tail_ + 1 ? &cell.value : nullptr;
  }
  void pop() {
    cells_[tail_ & (Slots - 1)].turn.store(tail_ + Slots, std::memory_order_release);
    ++tail_;
  }

 private:
  struct Cell {
    // The position this cell next accepts (free) or, plus one, holds (published).
    std::atomic<std::uint64_t> turn{0};
    T value{};
  };
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::uint64_t> head_{0};
  alignas(64) std::uint64_t tail_ = 0;
};

}  // namespace quilnex::util
