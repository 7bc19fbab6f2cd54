// Offline recognition of US English speech with Debian's pocketsphinx and its en-us model,
// for the local speech server: 16 kHz mono 16-bit samples in, lower-case words out.
//
// Loading a decoder takes a second or two and about 100 MB, so decoders are kept and lent
// to one utterance at a time; a returned decoder serves the next utterance at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace quilnex::testing {

class Recogniser {
 public:
  static constexpr int kSampleRate = 16000;

  // Why a decoder could not be made (the model missing or unreadable).
  struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // One utterance being decoded; gives its decoder back when dropped.
  class Utterance {
   public:
    Utterance(Utterance&&) noexcept;
    Utterance& operator=(Utterance&&) noexcept;
    ~Utterance();
    // Decodes the next samples.
    void feed(std::span<const std::int16_t> samples);
    // The best words so far (empty before any were heard).
    std::string partial();
    // Ends the utterance: its final words. Feeding after it is ignored.
    std::string finish();

   private:
    friend class Recogniser;
    struct Lease;
    explicit Utterance(std::unique_ptr<Lease> lease);
    std::unique_ptr<Lease> lease_;
  };

  // The one recogniser of the process.
  static Recogniser& shared();

  // Begins an utterance on an idle decoder, loading one when none is idle; throws
  // Unavailable when the model cannot be loaded.
  Utterance begin();
  // Loads one decoder ahead, so that the first utterance need not wait for it.
  void warm();
  // A whole recording, fed in 40 ms pieces as a stream or a finished recording sent to the
  // server is.
  std::string recognise(std::span<const std::int16_t> samples);

  // Where the model is read from.
  static const char* model_dir();

 private:
  Recogniser() = default;
  struct Pool;
  Pool& pool();
};

}  // namespace quilnex::testing
