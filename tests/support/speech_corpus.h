// Real recordings of a human reader with their transcripts (pocketsphinx-testdata's LibriVox
// clips: 16 kHz mono), and the word error rate that holds a recognised text against them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilnex::testing {

struct SpeechClip {
  std::string id;                // the file's name without .wav
  std::filesystem::path wav;
  std::string transcript;        // lower-case words
};

// The clips with their transcripts, in the corpus's order; empty when the corpus is not
// installed.
std::vector<SpeechClip> librivox_clips();
// The clip whose id ends with `suffix` ("-0880"); nullopt when there is none.
std::optional<SpeechClip> librivox_clip(std::string_view suffix);

// The samples of a 16-bit PCM WAV file of one channel; nullopt when it is not one.
std::optional<std::vector<std::int16_t>> read_mono_wav(const std::filesystem::path& wav, int* sample_rate = nullptr);

// The English words of a text as a transcript spells them: lower case, punctuation and
// every other character dropped (an apostrophe inside a word kept), "mr" as "mister".
std::vector<std::string> transcript_words(std::string_view text);
// Word-level edit distance (substitutions, insertions, deletions) over the reference's
// word count, after transcript_words() on both; 0 for two empty texts, 1 when only the
// reference is empty.
double word_error_rate(std::string_view reference, std::string_view hypothesis);

}  // namespace quilnex::testing
