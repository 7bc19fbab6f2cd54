#include "util/mpsc_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

namespace quilnex::util {
namespace {

struct Item {
  int producer = -1;
  int seq = -1;
};

template <class Ring>
std::vector<int> drain(Ring& ring) {
  std::vector<int> out;
  while (const auto* v = ring.front()) {
    out.push_back(*v);
    ring.pop();
  }
  return out;
}

TEST(MpscRing, AFullRingRefusesWithoutCallingFillAndTakesAgainOnceASlotIsFreed) {
  MpscRing<int, 4> ring;
  EXPECT_EQ(ring.front(), nullptr);
  // Around the ring several times: each lap is taken whole, in order, and the fifth push of
  // a lap is refused.
  int next = 0;
  for (int lap = 0; lap < 3; ++lap) {
    SCOPED_TRACE(lap);
    const int first = next;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ring.push([&](int& slot) { slot = next++; }));
    bool called = false;
    EXPECT_FALSE(ring.push([&](int&) { called = true; }));
    EXPECT_FALSE(called);
    // One slot freed: exactly one more push fits, behind the three still held.
    ASSERT_NE(ring.front(), nullptr);
    EXPECT_EQ(*ring.front(), first);
    ring.pop();
    EXPECT_TRUE(ring.push([&](int& slot) { slot = next++; }));
    EXPECT_FALSE(ring.push([](int&) {}));
    EXPECT_EQ(drain(ring), (std::vector<int>{first + 1, first + 2, first + 3, first + 4}));
  }
}

// A slot is the consumer's only once its producer has written it: a producer still filling
// holds back the values claimed after it, which come in claim order once it is done.
TEST(MpscRing, AValueIsSeenOnlyOnceWrittenAndInTheOrderItsSlotWasClaimed) {
  MpscRing<int, 8> ring;
  std::latch claimed(1), release(1);
  std::thread slow([&] {
    ring.push([&](int& slot) {
      claimed.count_down();
      release.wait();
      slot = 1;
    });
  });
  claimed.wait();
  EXPECT_TRUE(ring.push([](int& slot) { slot = 2; }));
  EXPECT_EQ(ring.front(), nullptr);
  release.count_down();
  slow.join();
  EXPECT_EQ(drain(ring), (std::vector<int>{1, 2}));
}

// Several producers against one consumer on a small ring, so that it is often full: every
// value accepted arrives exactly once, each producer's in the order it pushed them, and a
// refused value (pushed again) is neither lost nor doubled.
TEST(MpscRing, SeveralProducersLoseNothingAndKeepEachOnesOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  MpscRing<Item, 16> ring;
  std::atomic<int> producers_done{0};
  std::atomic<std::uint64_t> refusals{0};
  std::latch start(kProducers + 1);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int seq = 0; seq < kEach; ++seq) {
        while (!ring.push([&](Item& slot) { slot = Item{p, seq}; })) {
          refusals.fetch_add(1, std::memory_order_relaxed);
          std::this_thread::yield();
        }
      }
      producers_done.fetch_add(1);
    });
  }
  std::vector<int> next_seq(kProducers, 0);
  int received = 0;
  bool in_order = true;
  start.arrive_and_wait();
  for (;;) {
    const Item* item = ring.front();
    if (item == nullptr) {
      if (producers_done.load() == kProducers && ring.front() == nullptr) break;
      std::this_thread::yield();
      continue;
    }
    ASSERT_GE(item->producer, 0);
    ASSERT_LT(item->producer, kProducers);
    if (item->seq != next_seq[item->producer]) in_order = false;
    next_seq[item->producer] = item->seq + 1;
    ++received;
    ring.pop();
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(received, kProducers * kEach);
  EXPECT_EQ(next_seq, std::vector<int>(kProducers, kEach));
  RecordProperty("refusals", static_cast<int>(refusals.load()));
}

}  // namespace
}  // namespace quilnex::util
