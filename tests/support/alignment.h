// Where one recording lies in another, sample against sample: what a microphone captured
// against what was played into it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

namespace quilnex::testing {

struct Match {
  std::size_t at = 0;        // where `part` begins in `whole`
  double correlation = 0;    // normalised: 1 for the same samples at any gain
};

// The place in `whole` where `part` matches best, among the starts [from, to).
inline Match best_match(std::span<const float> whole, std::span<const float> part, std::size_t from,
                        std::size_t to) {
  Match best;
  if (part.empty() || whole.size() < part.size()) return best;
  to = std::min(to, whole.size() - part.size() + 1);
  double pp = 0;
  for (float v : part) pp += static_cast<double>(v) * v;
  for (std::size_t at = from; at < to; ++at) {
    double wp = 0, ww = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
      const double w = whole[at + i];
      wp += w * part[i];
      ww += w * w;
    }
    if (pp > 0 && ww > 0 && wp / std::sqrt(pp * ww) > best.correlation) best = {at, wp / std::sqrt(pp * ww)};
  }
  return best;
}

}  // namespace quilnex::testing
