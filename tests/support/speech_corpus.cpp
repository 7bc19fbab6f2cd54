/*
 * Pairs the lines of a transcription with their recordings, decodes a recording to samples and
 * scores a recognised text by word edits. transcript_words() is the shared step: librivox_clips()
 * stores its words as the transcript, and word_error_rate() runs it over both texts, so a
 * difference in case costs nothing. Nothing is cached, so looking up one clip reads the whole
 * transcription again.
 */
#include "support/speech_corpus.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/test_paths.h"

namespace quilnex::testing {

namespace fs = std::filesystem;

std::vector<SpeechClip> librivox_clips() {
  const fs::path dir = paths::librivox();
  std::ifstream in(dir / "transcription");
  std::vector<SpeechClip> clips;
  // Each line: "<s> words </s> (id)".
  for (std::string line; std::getline(in, line);) {
    // Searching from the end finds the id even if the words hold parentheses: "<s> he ran </s>
    // (ab-0880)" gives the id "ab-0880" and the file ab-0880.wav.
    const std::size_t open = line.rfind('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    SpeechClip c;
    c.id = line.substr(open + 1, close - open - 1);
    c.wav = dir / (c.id + ".wav");
    std::string words;
    for (const std::string& w : transcript_words(line.substr(0, open))) {
      if (w == "s") continue;  // what is left of <s> and </s>
      words += (words.empty() ? "" : " ") + w;
    }
    c.transcript = std::move(words);
    if (fs::exists(c.wav)) clips.push_back(std::move(c));
  }
  return clips;
}

std::optional<SpeechClip> librivox_clip(std::string_view suffix) {
  for (SpeechClip& c : librivox_clips()) {
    // The vector is a temporary that lives as long as the loop, so the clip can be moved out; the
    // first match in corpus order wins.
    if (std::string_view(c.id).ends_with(suffix)) return std::move(c);
  }
  return std::nullopt;
}

namespace {
std::uint32_t le(const std::string& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  // Little-endian, so the last byte goes in first: 0x80 0x3E becomes 0x3E80, 16000. The cast keeps
  // bytes above 0x7F from sign-extending; the caller keeps at + n within b.
  for (int k = n - 1; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(b[at + k]);
  return v;
}
}  // namespace

std::optional<std::vector<std::int16_t>> read_mono_wav(const fs::path& wav, int* sample_rate) {
  std::ifstream in(wav, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return std::nullopt;
  bool mono16 = false;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const std::size_t size = le(b, at + 4, 4);
    if (id == "fmt " && size >= 16 && at + 24 <= b.size()) {
      mono16 = le(b, at + 8, 2) == 1 && le(b, at + 10, 2) == 1 && le(b, at + 22, 2) == 16;
      if (sample_rate) *sample_rate = static_cast<int>(le(b, at + 12, 4));
    } else if (id == "data") {
      // The samples can't be interpreted before a fitting "fmt " chunk has been seen.
      if (!mono16) return std::nullopt;
      // The chunk may claim more than the file holds; the count is cut to the bytes present, and
      // an odd last byte is dropped.
      const std::size_t n = std::min(size, b.size() - at - 8) / 2;
      std::vector<std::int16_t> samples(n);
      for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<std::int16_t>(le(b, at + 8 + 2 * i, 2));
      return samples;
    }
    // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

std::vector<std::string> transcript_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Trims quotes at both ends, so "dogs'" gives "dogs" while "don't" stays whole. An empty word is
  // not stored, so a run of separators adds nothing.
  auto end_word = [&] {
    while (!word.empty() && word.back() == '\'') word.pop_back();
    while (!word.empty() && word.front() == '\'') word.erase(0, 1);
    if (word == "mr") word = "mister";
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) {
      word += static_cast<char>(std::tolower(c));
    } else if (c == '\'' && !word.empty()) {
      word += '\'';
    } else {
      end_word();
    }
  }
  // Text that ends in a letter has no separator to close its last word.
  end_word();
  return words;
}

double word_error_rate(std::string_view reference, std::string_view hypothesis) {
  const std::vector<std::string> ref = transcript_words(reference), hyp = transcript_words(hypothesis);
  if (ref.empty()) return hyp.empty() ? 0.0 : 1.0;
  std::vector<std::size_t> row(hyp.size() + 1), next(hyp.size() + 1);
  // Against no reference words, j hypothesis words cost j insertions.
  for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    next[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j) {
      // The cheapest of a deletion, an insertion, and a match or substitution.
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
    }
    std::swap(row, next);
  }
  // Can exceed 1: "yes" against "no no no" is one substitution and two insertions, 3 / 1 = 3.0.
  return static_cast<double>(row[hyp.size()]) / static_cast<double>(ref.size());
}

}  // namespace quilnex::testing
