// Audio capture as the core needs it of the operating system: capture devices, the
// default device, and a permanent input stream in the device's own format.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quilnex::platform {

// Sample encodings a device may report. The core accepts I16, U16 and F32; the names of
// the others appear in its messages.
enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", … "F64".
constexpr std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "F32";
}

// A device's own capture configuration, as the sound system reports it.
struct StreamConfig {
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

struct AudioDevice {
  // The sound system's own handle for the device, used to open it.
  std::string id;
  // The name shown to the user; nullopt when it cannot be read.
  std::optional<std::string> name;
  // Whether this is the system's default capture device.
  bool is_default = false;
};

// Called on the sound system's capture thread with interleaved samples in the stream's
// format (native byte order); `count` is the number of samples, all channels together,
// always a whole number of frames.
using InputDataCallback = std::function<void(const void* samples, std::size_t count)>;
// Called on the capture thread when the running stream fails (the device went away,
// the sound server died). The stream is not moved to another device.
using InputErrorCallback = std::function<void(const std::string& message)>;

// A capture stream. Dropping it stops capture; once the destructor has returned no
// callback runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts delivering buffers.
  virtual util::Result<void, std::string> start() = 0;
  // From now on the sound system gathers about `fragment` of audio before it hands a buffer
  // over. Returns at once; no sample is lost, repeated or reordered by the change. Safe to
  // call from any thread while the stream exists.
  virtual void set_fragment(std::chrono::microseconds fragment) = 0;
  // While `idle` (it starts not idle) nobody needs the stream's audio, and with a long
  // fragment the stream may stop delivering it for as long as the sound system can give it
  // back within a few milliseconds: its source hands audio over at a short pace for another
  // program anyway. The audio of the pause is not delivered (the frames the stream counts
  // go on from where they stopped); from the moment it is no longer idle, or has a short
  // fragment again, it delivers what is captured from about then on. Returns at once. Safe
  // to call from any thread while the stream exists.
  virtual void set_idle(bool idle) = 0;
  // Where the stream stands at this call by its own timing: `done` gets the number of
  // frames it has delivered or will deliver that were captured before the call (a frame is
  // one sample of every channel; the first frame delivered is frame 0), or none when the
  // sound system cannot say. `done` runs once, before this returns or later on the capture
  // thread, and never after the stream is dropped. Safe to call from any thread.
  virtual void mark_now(std::function<void(std::optional<std::uint64_t> frame)> done) = 0;
  // The same for the moment `at` of the steady clock, which has passed (one still to come
  // counts as now): what the stream had captured by then. A stream that cannot look back
  // answers for the call.
  virtual void mark_at(std::chrono::steady_clock::time_point at,
                       std::function<void(std::optional<std::uint64_t> frame)> done) {
    (void)at;
    mark_now(std::move(done));
  }
};

// One connection to the sound system.
class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The capture-capable devices in the sound system's order (monitors of outputs are not
  // capture devices). Error: the sound system's text.
  virtual util::Result<std::vector<AudioDevice>, std::string> input_devices() = 0;
  // The system's default capture device, when there is one.
  virtual std::optional<AudioDevice> default_input_device() = 0;
  virtual util::Result<StreamConfig, std::string> default_input_config(const AudioDevice& device) = 0;
  // Builds a stream on `device` with exactly `config`, handing over buffers of about
  // `fragment`, not yet delivering. Error: the sound system's text.
  virtual util::Result<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const AudioDevice& device, const StreamConfig& config, std::chrono::microseconds fragment,
      InputDataCallback on_data, InputErrorCallback on_error) = 0;
  // From now on `changed` runs (on the sound system's thread, never after the host is
  // dropped) each time the system's default capture device becomes another one.
  virtual void watch_default_input(std::function<void()> changed) = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // How many capture devices are active now; 0 when the count cannot be taken.
  virtual std::uint32_t count_capture_endpoints() = 0;
  // Connects to the sound system. Never fails: a host that could not connect answers every
  // question with an error or nothing.
  virtual std::unique_ptr<AudioHost> open_host() = 0;
};

// The process-wide audio backend: the real one unless a test replaced it.
std::shared_ptr<AudioBackend> audio_backend();
// Replaces the process-wide backend (nullptr restores the real one).
void set_audio_backend(std::shared_ptr<AudioBackend> backend);

// The real one: PulseAudio (and PipeWire's PulseAudio service) through libpulse.
std::shared_ptr<AudioBackend> pulse_audio_backend();

}  // namespace quilnex::platform
