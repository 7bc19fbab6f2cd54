// A capture stream on the sound server: its fragments (a long one gathered once a look, a
// short one handed over as it comes), its marks (where a moment falls by the stream's own
// timing), its catch-up with the server (a stream fallen behind looks more often) and its
// pause while idle beside another program that keeps the source at a short latency.
#pragma once

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/linux/pulse_connection.h"
#include "util/result.h"

namespace quilnex::platform::pulse {

// Fragments from this long on hold the server's socket back between looks.
inline constexpr std::chrono::microseconds kGatedFrom{100'000};
// A stream behind the server looks this often (the server fills the socket meanwhile) ...
inline constexpr std::chrono::microseconds kCatchUpPeriod{25'000};
// ... until it is no more than its fragment and this behind, once it was this much more.
inline constexpr std::chrono::milliseconds kCaughtUpSlack{250};
inline constexpr std::chrono::milliseconds kBehindSlack{500};
// A stream with a long fragment hands over what it has gathered at the latest at this size.
inline constexpr std::size_t kGatheredAtMost = 256 * 1024;
// A stream behind the server that gets nothing for this long has nothing more queued there.
inline constexpr pa_usec_t kQuietUsec = 100 * PA_USEC_PER_MSEC;
// An idle stream with a long fragment whose server sends at least this many pieces for each
// second of audio (counted over at least kPaceWindow of audio) pauses: its source hands
// audio over every 20 ms or sooner, so another program keeps it running at a short
// latency, and a stream that starts again gets the audio from that moment on within a piece
// or two. Alone on a source the stream's own long latency sets the pace (a few pieces a
// second; a source that works in blocks of 50 ms, 20).
inline constexpr double kShortPacePieces = 50;
inline constexpr std::chrono::milliseconds kPaceWindow{250};
// A stream pauses only once at most this much of its audio waits for it at the server (that
// audio would come when the pause ends): one further behind looks every kCatchUpPeriod
// until it has caught up, for at most kDrainAtMost.
inline constexpr std::chrono::milliseconds kPausedBehindAtMost{100};
inline constexpr std::chrono::milliseconds kDrainAtMost{2000};

// What the server's sample format is in the core's terms. Byte order is the server's
// business (the stream asks for native order); a-law and mu-law arrive decoded to 16 bits,
// and 8-, 24- and 32-bit sources as floats, so that every microphone the server offers
// can record.
inline std::optional<SampleFormat> core_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::I16;
    case PA_SAMPLE_U8:
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::F32;
    default: return std::nullopt;
  }
}

inline std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

class PulseStream final : public InputStream {
 public:
  PulseStream(std::shared_ptr<Connection> conn, InputDataCallback on_data, InputErrorCallback on_error)
      : conn_(std::move(conn)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~PulseStream() override;

  // With the main loop locked.
  util::Result<void, std::string> connect(const SourceInfo& source, const pa_sample_spec& spec,
                                          std::chrono::microseconds fragment);

  // The server changes the fragment of the running stream; what it has captured stays
  // queued and is read in order. Nothing waits for its answer.
  void set_fragment(std::chrono::microseconds fragment) override;

  // The server's timing of the stream is brought up to date; with it the stream's time
  // as the answer arrives (for a record stream: the position of the audio being captured
  // then, the source's latency and the answer's way included) less the time since the call
  // is the position at the call.
  void mark_now(std::function<void(std::optional<std::uint64_t>)> done) override;
  // The same from `at` on: the time since then is taken off too.
  void mark_at(std::chrono::steady_clock::time_point at,
               std::function<void(std::optional<std::uint64_t>)> done) override;

  // The stream pauses (is corked at the server) while idle with a long fragment as long as
  // its source keeps the pace of kShortPacePieces: the server then sends it nothing, and the
  // loop sleeps until the server tells of a change. It goes on at once when it is no longer
  // idle or gets a short fragment; the server then hands it what its source captures from
  // that moment on (what the source holds but has not handed over yet included), and its
  // timing, and so its marks, go on from where the pause began. While paused:
  //   - another program's stream that goes (it may have been what kept the pace) ends the
  //     pause, and the pace is counted again over the next looks;
  //   - a source suspended meanwhile (nothing else kept it running: the pace was its own)
  //     ends the pause, and the stream pauses no more until another program's stream comes.
  // The source going away ends the stream as when it runs.
  void set_idle(bool idle) override;

  util::Result<void, std::string> start() override;

 private:
  // Only the fragment is ours; with PA_STREAM_ADJUST_LATENCY the server sets the source's
  // latency to it.
  pa_buffer_attr buffer_attr(std::chrono::microseconds fragment) const;

  static void on_state(pa_stream* s, void* ud);

  struct Mark {
    PulseStream* self;
    Operation op;
    pa_usec_t asked;
    std::function<void(std::optional<std::uint64_t>)> done;
  };

  // Runs on the main loop's thread with the loop locked.
  static void on_timing(pa_stream* s, int success, void* ud);

  // `readable` is what the stream holds now (holes included); it is taken in pieces, one
  // peek and one drop each. Every call into the stream checks for a fork with a system
  // call, and the server's audio comes in many pieces per look. With a long fragment the
  // pieces are gathered and handed over together before the loop sleeps.
  static void on_read(pa_stream* s, std::size_t readable, void* ud);

  // On the loop's thread: hands over what was gathered.
  void flush();

  // Whether the server holds audio of the stream that a gated loop has not taken yet. Since
  // the anchor the stream has been captured at its byte rate; right after a look at the
  // socket what has come lags that by no more than the source's latency (up to the
  // fragment), unless audio is still queued at the server (the socket holds only so much).
  // A stream more than kBehindSlack past its fragment behind looks every kCatchUpPeriod
  // until it is within kCaughtUpSlack. Nothing for kQuietUsec while behind means nothing
  // more is queued (a source that stopped or dropped audio): the count starts again.
  void note_received(std::size_t bytes);

  // With the main loop locked: the loop's gate for this stream (none while paused: the
  // server's events are read as they come, and nothing else comes; kCatchUpPeriod while
  // behind or catching up for a pause).
  void update_gate();

  // With the main loop locked: corks (true) or uncorks the stream at the server, without
  // waiting for the answer; the pace is counted anew from an uncork.
  void pause(bool on);
  // With the main loop locked, after a new fragment or a pause's start or end: the timing,
  // the catch-up, the quiet watch and the pace begin again, and the gate follows.
  void start_over();
  void restart_pace();
  // With the main loop locked: an answer awaited without a waiter is no longer awaited.
  void drop_awaited(Operation& op);

  // On the loop's thread before it sleeps: an idle stream that has kept the short pace over
  // its last kPaceWindow of audio or more asks the server how far behind it is, and pauses
  // once it is no more than kPausedBehindAtMost behind. Restarting the count drops what is
  // under way.
  void consider_pause();
  static void on_pause_check(pa_stream* s, int success, void* ud);

  // On the loop's thread: the server's events of streams and sources.
  void on_server_event(pa_subscription_event_type_t t, std::uint32_t index);
  static void on_source_info(pa_context*, const pa_source_info* i, int eol, void* ud);

  // Runs the quiet timer from now on, or stops it.
  void quiet_timer(bool run);

  static void on_quiet(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud);

  // Hands whole frames to the callback; a partial frame waits for the rest.
  void deliver(const std::uint8_t* data, std::size_t n);

  std::shared_ptr<Connection> conn_;
  InputDataCallback on_data_;
  InputErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  std::size_t sample_bytes_ = 1;
  std::size_t frame_bytes_ = 1;
  std::vector<std::uint8_t> carry_;
  // Pieces read with a long fragment, not yet handed over (on the loop's thread).
  std::vector<std::uint8_t> gathered_;
  // Changed and read with the main loop locked.
  std::uint64_t hole_bytes_ = 0;
  // What note_received() counts: the fragment asked for, bytes per second, bytes received
  // (holes too), and the anchor.
  std::chrono::microseconds fragment_{0};
  double byte_rate_ = 0;
  std::uint64_t received_ = 0;
  bool anchored_ = false;
  bool behind_ = false;
  SteadyClock::time_point anchor_at_{};
  std::uint64_t anchor_bytes_ = 0;
  pa_time_event* quiet_timer_ = nullptr;
  std::vector<Mark*> marks_;
  // Changed and read with the main loop locked: the pause (see set_idle()), the pieces and
  // bytes the server has sent since the pace was last counted, and the indexes of this
  // stream and its source.
  bool idle_ = false;
  bool started_ = false;
  bool paused_ = false;
  bool may_pause_ = true;
  std::uint64_t pieces_ = 0;
  std::uint64_t pace_bytes_ = 0;
  std::uint32_t own_index_ = PA_INVALID_INDEX;
  std::uint32_t source_index_ = PA_INVALID_INDEX;
  Operation source_op_;
  // How far behind the stream is, asked before it pauses; a stream catching up for its pause
  // (draining) pauses once it has received drain_to_ bytes.
  Operation pause_check_;
  bool draining_ = false;
  std::uint64_t drain_to_ = 0;
  SteadyClock::time_point drain_since_{};
  bool closing_ = false;
  bool connected_ = false;
  bool failed_ = false;
};

}  // namespace quilnex::platform::pulse
