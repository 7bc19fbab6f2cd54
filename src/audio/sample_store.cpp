/*
 * Keeps samples in a list of equal blocks, with size_ alone telling how far they are filled and
 * where the next write goes. Appends go through append_with, which asks room() for a place and
 * advances size_ after each piece. Emptied blocks move to spare_ up to the allowance, rounded up
 * to whole blocks; the rest are unmapped as their owners drop them. Nothing here takes a lock, so
 * callers must keep concurrent use apart.
 */
#include "audio/sample_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace quilnex::audio::capture {

// A block of its own pages: freeing it gives them back to the system at once, whatever the
// allocator's own policy for large blocks, and its pages cost memory only once written.
struct SampleStore::Block {
  float* data = nullptr;
  Block() {
    void* p = ::mmap(nullptr, kBlockSamples * sizeof(float), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data = static_cast<float*>(p);
  }
  ~Block() { ::munmap(data, kBlockSamples * sizeof(float)); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
};

SampleStore::SampleStore(std::size_t spare_samples) : spare_samples_(spare_samples) {}
SampleStore::~SampleStore() = default;
SampleStore::SampleStore(SampleStore&&) noexcept = default;
SampleStore& SampleStore::operator=(SampleStore&&) noexcept = default;

std::size_t SampleStore::held_bytes() const {
  return (blocks_.size() + spare_.size()) * kBlockSamples * sizeof(float);
}

void SampleStore::set_spare_samples(std::size_t n) { spare_samples_ = n; }

float* SampleStore::room() {
  // At an exact multiple of kBlockSamples the index is one past the last block: size_ = 1048576
  // with one block held gives 1, and a block is added.
  const std::size_t block = size_ / kBlockSamples;
  if (block == blocks_.size()) {
    if (!spare_.empty()) {
      blocks_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    } else {
      blocks_.push_back(std::make_unique<Block>());
    }
  }
  return blocks_[block]->data + size_ % kBlockSamples;
}

void SampleStore::append(std::span<const float> samples) {
  append_with(samples.size(), [&](float* dest, std::size_t offset, std::size_t count) {
    std::memcpy(dest, samples.data() + offset, count * sizeof(float));
  });
}

void SampleStore::copy_tail(std::size_t from, std::vector<float>& out) const {
  if (from >= size_) return;
  out.reserve(out.size() + (size_ - from));
  for (std::size_t at = from; at < size_;) {
    const std::size_t in_block = at % kBlockSamples;
    // Stops at the end of the block or of the samples: from = 1048570 with size_ = 1048580 copies
    // 6 floats from block 0, then 4 from block 1.
    const std::size_t n = std::min(kBlockSamples - in_block, size_ - at);
    const float* p = blocks_[at / kBlockSamples]->data + in_block;
    out.insert(out.end(), p, p + n);
    at += n;
  }
}

void SampleStore::clear() {
  const std::size_t keep = (spare_samples_ + kBlockSamples - 1) / kBlockSamples;
  for (auto& b : blocks_) {
    // A block given back earlier is null here; it must not enter spare_, from which room() would
    // hand it out.
    if (b && spare_.size() < keep) spare_.push_back(std::move(b));
  }
  blocks_.clear();
  // The allowance may have been lowered since these spares were set aside.
  if (spare_.size() > keep) spare_.resize(keep);
  size_ = 0;
}

void SampleStore::move_into(std::vector<float>& out) {
  out.clear();
  out.reserve(size_);
  const std::size_t keep = (spare_samples_ + kBlockSamples - 1) / kBlockSamples;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const std::size_t n = std::min(kBlockSamples, size_ - i * kBlockSamples);
    out.insert(out.end(), blocks_[i]->data, blocks_[i]->data + n);
    if (spare_.size() < keep) {
      spare_.push_back(std::move(blocks_[i]));
    } else {
      blocks_[i].reset();
    }
  }
  blocks_.clear();
  size_ = 0;
}

float* SampleStore::block(std::size_t i) { return blocks_[i]->data; }
const float* SampleStore::block(std::size_t i) const { return blocks_[i]->data; }

void SampleStore::give_back_block(std::size_t i) {
  // The slot stays in blocks_ as null, so later blocks keep their indexes and a second call for
  // the same one does nothing.
  if (i >= blocks_.size() || !blocks_[i]) return;
  const std::size_t keep = (spare_samples_ + kBlockSamples - 1) / kBlockSamples;
  if (spare_.size() < keep) {
    spare_.push_back(std::move(blocks_[i]));
  } else {
    blocks_[i].reset();
  }
}

void SampleStore::truncate(std::size_t n) {
  if (n > size_) return;
  // Rounded up, so the block holding sample n − 1 stays and room() goes on filling it: n = 1048577
  // keeps two blocks, n = 0 none.
  const std::size_t used = (n + kBlockSamples - 1) / kBlockSamples;
  for (std::size_t i = used; i < blocks_.size(); ++i) give_back_block(i);
  blocks_.resize(used);
  size_ = n;
}

}  // namespace quilnex::audio::capture
