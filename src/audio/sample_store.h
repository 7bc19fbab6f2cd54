// The samples of a recording, kept in fixed blocks of memory: an append fills the newest
// block and takes a new one when it is full, so it never copies what is already kept and
// costs the same at the first minute as at the thirtieth (a vector that doubles copies the
// whole recording, hundreds of megabytes, under the capture's lock). Emptied, the store
// keeps a few blocks for the next recording and gives the others back to the system.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace quilnex::audio::capture {

class SampleStore {
 public:
  // Floats per block: 4 MiB, about 11 s of 48 kHz stereo.
  static constexpr std::size_t kBlockSamples = std::size_t{1} << 20;

  // `spare_samples`: how many samples' worth of empty blocks clear() keeps for reuse.
  explicit SampleStore(std::size_t spare_samples = 0);
  ~SampleStore();
  SampleStore(SampleStore&&) noexcept;
  SampleStore& operator=(SampleStore&&) noexcept;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Memory the store holds, kept samples and spare blocks together, in bytes.
  std::size_t held_bytes() const;
  void set_spare_samples(std::size_t n);

  // Room for the next `n` samples, in at most a few pieces: `fill(dest, offset, count)` is
  // called for each piece with the piece's place, where the piece starts in the n samples,
  // and its length.
  template <class Fill>
  void append_with(std::size_t n, Fill&& fill) {
    std::size_t done = 0;
    while (done < n) {
      float* dest = room();
      const std::size_t take = std::min(n - done, kBlockSamples - size_ % kBlockSamples);
      fill(dest, done, take);
      size_ += take;
      done += take;
    }
  }
  void append(std::span<const float> samples);
  // Samples [from, size()) appended to `out`.
  void copy_tail(std::size_t from, std::vector<float>& out) const;
  // Empties the store; keeps blocks up to the spare allowance, gives the rest back.
  void clear();
  // Moves every kept sample into `out` (emptied first, its memory kept), giving each block
  // back as soon as it is copied: the recording is never held twice over.
  void move_into(std::vector<float>& out);

  // The blocks themselves, for work done in place: sample i is block(i / kBlockSamples)
  // [i % kBlockSamples].
  std::size_t block_count() const { return blocks_.size(); }
  float* block(std::size_t i);
  const float* block(std::size_t i) const;
  // Block i is no longer needed: it goes to the spares (or back to the system) at once;
  // its samples must not be read again, and truncate() must drop it.
  void give_back_block(std::size_t i);
  // Keeps the first `n` samples (n <= size()); the blocks past them are given back.
  void truncate(std::size_t n);

 private:
  struct Block;
  // The place of the next sample, taking a block when the newest one is full.
  float* room();

  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<std::unique_ptr<Block>> spare_;
  std::size_t size_ = 0;
  std::size_t spare_samples_ = 0;
};

}  // namespace quilnex::audio::capture
