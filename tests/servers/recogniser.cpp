#include "servers/recogniser.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#ifndef QUILNEX_POCKETSPHINX_MODEL_DIR
#define QUILNEX_POCKETSPHINX_MODEL_DIR "/usr/share/pocketsphinx/model"
#endif

namespace quilnex::testing {

namespace {

struct DecoderDeleter {
  void operator()(ps_decoder_t* d) const { ps_free(d); }
};
using Decoder = std::unique_ptr<ps_decoder_t, DecoderDeleter>;

// The model's starting cepstral mean ("-cmninit", from its feat.params).
std::vector<mfcc_t> initial_mean(ps_decoder_t* d) {
  std::vector<mfcc_t> mean;
  const char* init = cmd_ln_str_r(ps_get_config(d), "-cmninit");
  for (const char* p = init; p && *p;) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p) break;
    mean.push_back(static_cast<mfcc_t>(v));
    p = *end == ',' ? end + 1 : end;
  }
  return mean;
}

// The decoder keeps a running cepstral mean from one utterance to the next: each utterance
// starts again from the model's own, so that what a decoder heard before (another test's
// audio, the last dictation) does not change the words it hears now.
void start_from_the_models_mean(ps_decoder_t* d) {
  feat_t* feat = ps_get_feat(d);
  if (!feat || !feat->cmn_struct) return;
  const std::vector<mfcc_t> mean = initial_mean(d);
  if (static_cast<std::int32_t>(mean.size()) == feat->cmn_struct->veclen) cmn_live_set(feat->cmn_struct, mean.data());
}

// At most this many idle decoders are kept; more are freed when given back.
constexpr std::size_t kKeptIdle = 3;

std::string hypothesis(ps_decoder_t* d) {
  const char* h = ps_get_hyp(d, nullptr);
  return h ? std::string(h) : std::string();
}

}  // namespace

struct Recogniser::Pool {
  std::mutex mu;
  std::vector<Decoder> idle;
  // Loading is one at a time: pocketsphinx sets its log file process-wide while it loads.
  std::mutex load_mu;

  Decoder load() {
    std::lock_guard lock(load_mu);
    const std::string dir = std::string(model_dir()) + "/en-us";
    const std::string hmm = dir + "/en-us", lm = dir + "/en-us.lm.bin", dict = dir + "/cmudict-en-us.dict";
    // The decoder's progress lines would fill the server's output on every load.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                   dict.c_str(), "-logfn", "/dev/null", nullptr);
    if (!config) throw Unavailable("the recogniser's configuration was refused (model in " + dir + ")");
    Decoder d(ps_init(config));
    cmd_ln_free_r(config);  // the decoder keeps its own reference
    if (!d) throw Unavailable("the US English model could not be loaded from " + dir + " (pocketsphinx-en-us)");
    return d;
  }

  Decoder take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Decoder d = std::move(idle.back());
        idle.pop_back();
        return d;
      }
    }
    return load();
  }

  void give_back(Decoder d) {
    if (!d) return;
    std::lock_guard lock(mu);
    if (idle.size() < kKeptIdle) idle.push_back(std::move(d));
  }
};

struct Recogniser::Utterance::Lease {
  Pool& pool;
  Decoder decoder;
  bool open = false;
  ~Lease() {
    if (open) ps_end_utt(decoder.get());
    pool.give_back(std::move(decoder));
  }
};

Recogniser::Utterance::Utterance(std::unique_ptr<Lease> lease) : lease_(std::move(lease)) {}
Recogniser::Utterance::Utterance(Utterance&&) noexcept = default;
Recogniser::Utterance& Recogniser::Utterance::operator=(Utterance&&) noexcept = default;
Recogniser::Utterance::~Utterance() = default;

void Recogniser::Utterance::feed(std::span<const std::int16_t> samples) {
  if (!lease_ || !lease_->open || samples.empty()) return;
  ps_process_raw(lease_->decoder.get(), samples.data(), samples.size(), FALSE, FALSE);
}

std::string Recogniser::Utterance::partial() {
  if (!lease_ || !lease_->open) return {};
  return hypothesis(lease_->decoder.get());
}

std::string Recogniser::Utterance::finish() {
  if (!lease_) return {};
  if (lease_->open) {
    ps_end_utt(lease_->decoder.get());
    lease_->open = false;
  }
  return hypothesis(lease_->decoder.get());
}

Recogniser& Recogniser::shared() {
  static Recogniser* r = new Recogniser();  // never destroyed: threads may still decode at exit
  return *r;
}

Recogniser::Pool& Recogniser::pool() {
  static Pool* p = new Pool();
  return *p;
}

Recogniser::Utterance Recogniser::begin() {
  std::unique_ptr<Utterance::Lease> lease(new Utterance::Lease{pool(), pool().take()});
  start_from_the_models_mean(lease->decoder.get());
  if (ps_start_utt(lease->decoder.get()) < 0) throw Unavailable("the recogniser could not begin an utterance");
  lease->open = true;
  return Utterance(std::move(lease));
}

void Recogniser::warm() { pool().give_back(pool().take()); }

std::string Recogniser::recognise(std::span<const std::int16_t> samples) {
  Utterance u = begin();
  // In 40 ms pieces, as a stream brings them: the decoder's running cepstral mean follows
  // the pieces it is given, so one block of the whole file is heard a little differently.
  constexpr std::size_t kPiece = kSampleRate / 25;
  for (std::size_t at = 0; at < samples.size(); at += kPiece) u.feed(samples.subspan(at, std::min(kPiece, samples.size() - at)));
  return u.finish();
}

const char* Recogniser::model_dir() { return QUILNEX_POCKETSPHINX_MODEL_DIR; }

}  // namespace quilnex::testing
