// Audio capture on PulseAudio (and PipeWire's PulseAudio service) through libpulse, on a
// main loop of our own thread: the backend and its host (devices, the default source,
// streams). The loop and its gate are in pulse_loop.h and pulse_gate.h, the connection in
// pulse_connection.h, the stream in pulse_stream.h.
//
// Devices are the server's sources except the monitors of sinks; a device's name is the
// source's description, its id the source's name. A capture stream is connected with
// PA_STREAM_DONT_MOVE: when its source goes away the server kills the stream instead of
// moving it to another source, and the stream reports the failure.
//
// The server sends a record stream's audio as soon as its source hands it over, whatever
// the stream's fragment: a source that several streams share, or that works in blocks
// smaller than the fragment, sends many pieces per fragment, and every piece would wake
// the loop. While a stream has a long fragment the loop therefore looks at the server's
// socket only once per fragment and takes everything that has come; answers it waits for
// (a mark, a request of another thread) are read at once. The socket holds only so much:
// a stream that falls behind the server looks every few milliseconds until it has caught up.
// An idle stream whose source keeps a short pace for another program (a call, a browser tab)
// pauses instead: the server then has its audio again within milliseconds of the moment it
// is needed, and meanwhile sends nothing (pulse_stream.h, PulseStream::set_idle).
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/logging.h"
#include "platform/audio.h"
#include "platform/linux/pulse_connection.h"
#include "platform/linux/pulse_loop.h"
#include "platform/linux/pulse_stream.h"

namespace quilnex::platform {
namespace {

using pulse::Connection;
using pulse::MainloopLock;
using pulse::Operation;
using pulse::PulseStream;
using pulse::SourceInfo;
using pulse::core_format;
using pulse::pulse_format;

constexpr std::string_view kTarget = logging::targets::kPulse;

class PulseHost final : public AudioHost {
 public:
  PulseHost() : conn_(std::make_shared<Connection>()) {
    if (!conn_->ready()) logging::warn(kTarget, "Cannot connect to the sound server: {}", conn_->error());
  }

  ~PulseHost() override {
    if (!watching_) return;
    MainloopLock lock(conn_->loop());
    conn_->unwatch(this);
    if (info_op_) {
      pa_operation_cancel(info_op_.get());
      info_op_.reset();
      conn_->loop().hold_open(-1);
    }
  }

  // The server tells of its changes (a new default source among them); each one is checked
  // against the default source known so far.
  void watch_default_input(std::function<void()> changed) override {
    if (!conn_->ready()) return;
    known_default_ = conn_->default_source_name();
    MainloopLock lock(conn_->loop());
    on_default_ = std::move(changed);
    watching_ = true;
    conn_->watch(this, PA_SUBSCRIPTION_MASK_SERVER,
                 [this](pa_subscription_event_type_t, std::uint32_t) { on_server_event(); });
  }

  util::Result<std::vector<AudioDevice>, std::string> input_devices() override {
    auto sources = conn_->sources();
    if (!sources) return util::unexpected(sources.error());
    std::optional<std::string> default_name = conn_->default_source_name();
    std::vector<AudioDevice> out;
    for (const SourceInfo& s : *sources) {
      if (s.monitor) continue;
      out.push_back(AudioDevice{s.name, s.description, default_name && *default_name == s.name});
    }
    return out;
  }

  std::optional<AudioDevice> default_input_device() override {
    std::optional<std::string> name = conn_->default_source_name();
    if (!name) return std::nullopt;
    auto info = conn_->source(*name);
    if (!info || info->monitor) return std::nullopt;
    return AudioDevice{info->name, info->description, true};
  }

  util::Result<StreamConfig, std::string> default_input_config(const AudioDevice& device) override {
    auto info = conn_->source(device.id);
    if (!info) return util::unexpected(info.error());
    auto format = core_format(info->spec.format);
    if (!format) {
      return util::unexpected(std::string("unknown sample format ") +
                              pa_sample_format_to_string(info->spec.format));
    }
    return StreamConfig{info->spec.rate, static_cast<std::uint16_t>(info->spec.channels), *format};
  }

  util::Result<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const AudioDevice& device, const StreamConfig& config, std::chrono::microseconds fragment,
      InputDataCallback on_data, InputErrorCallback on_error) override {
    auto info = conn_->source(device.id);
    if (!info) return util::unexpected(info.error());
    auto format = pulse_format(config.format);
    if (!format) {
      return util::unexpected(std::string("sample format ") + std::string(sample_format_name(config.format)) +
                              " is not available on PulseAudio");
    }
    pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return util::unexpected(std::string("invalid sample format, rate or channel count"));
    }
    auto stream = std::make_unique<PulseStream>(conn_, std::move(on_data), std::move(on_error));
    {
      MainloopLock lock(conn_->loop());
      auto connected = stream->connect(*info, spec, fragment);
      if (!connected) return util::unexpected(connected.error());
    }
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  // On the main loop's thread, with the loop locked. The answer is read as soon as it
  // comes, whatever the gate.
  void on_server_event() {
    if (info_op_) return;
    info_op_.reset(pa_context_get_server_info(conn_->ctx(), &PulseHost::on_server_info, this));
    if (info_op_) conn_->loop().hold_open(1);
  }
  static void on_server_info(pa_context*, const pa_server_info* i, void* ud) {
    auto* self = static_cast<PulseHost*>(ud);
    if (self->info_op_) {
      self->info_op_.reset();
      self->conn_->loop().hold_open(-1);
    }
    if (!i || !i->default_source_name || !i->default_source_name[0]) return;
    if (self->known_default_ && *self->known_default_ == i->default_source_name) return;
    self->known_default_ = std::string(i->default_source_name);
    if (self->on_default_) self->on_default_();
  }

  std::shared_ptr<Connection> conn_;
  // Changed and read with the main loop locked (the known default also before watching).
  bool watching_ = false;
  std::optional<std::string> known_default_;
  std::function<void()> on_default_;
  Operation info_op_;
};

class PulseBackend final : public AudioBackend {
 public:
  std::uint32_t count_capture_endpoints() override {
    Connection conn;
    if (!conn.ready()) {
      logging::warn(kTarget, "Cannot connect to the sound server: {}", conn.error());
      return 0;
    }
    auto sources = conn.sources();
    if (!sources) {
      logging::warn(kTarget, "Cannot list the sound server's sources: {}", sources.error());
      return 0;
    }
    return static_cast<std::uint32_t>(
        std::count_if(sources->begin(), sources->end(), [](const SourceInfo& s) { return !s.monitor; }));
  }

  std::unique_ptr<AudioHost> open_host() override { return std::make_unique<PulseHost>(); }
};

std::mutex g_mu;
std::shared_ptr<AudioBackend> g_backend;

}  // namespace

std::shared_ptr<AudioBackend> pulse_audio_backend() {
  static const auto backend = std::make_shared<PulseBackend>();
  return backend;
}

std::shared_ptr<AudioBackend> audio_backend() {
  std::lock_guard lock(g_mu);
  if (!g_backend) g_backend = pulse_audio_backend();
  return g_backend;
}

void set_audio_backend(std::shared_ptr<AudioBackend> backend) {
  std::lock_guard lock(g_mu);
  g_backend = std::move(backend);
}

}  // namespace quilnex::platform