// AT-SPI in a probe process of its own. libatspi keeps process-wide state that is not
// thread-safe, and once the session's accessibility is on, GTK's accessibility bridge in
// our own process uses that same state from the main loop. So the program never calls
// libatspi itself: a small program (quilnex-probe) does, on its one thread, and answers
// over a pair of pipes. Each element the program holds is a handle into that process.
//
// A probe process that dies costs the reads in flight (they answer as failed reads); the
// next probe starts a new one. One that stops answering for kHungLimit is replaced too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include <glib-unix.h>
#include <glib.h>

#include <fmt/format.h>

#include "logging/logging.h"
#include "platform/accessibility.h"

extern char** environ;

namespace quilnex::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "quilnex_lib::platform::atspi";
// The start of a probe process (its libraries, its connection to the accessibility bus).
constexpr auto kStartLimit = std::chrono::seconds(5);
// A request unanswered for this long means a stuck process: it is replaced.
constexpr auto kHungLimit = std::chrono::seconds(5);
// No message of the protocol comes near this; a longer one means a broken stream.
constexpr std::uint32_t kMaxFrame = 16u << 20;

enum class Op : std::uint8_t {
  Init = 1,
  Focused,
  ControlType,
  IsPassword,
  Name,
  HasValue,
  Value,
  HasText,
  CharacterCount,
  Text,
  Selections,
  TopLevelWindow,
  EditDescendants,
};

// A message: fixed-size integers in the machine's byte order (both ends run on one
// machine), texts as a length and bytes.
class Writer {
 public:
  Writer& u8(std::uint8_t v) { return raw(&v, 1); }
  Writer& u32(std::uint32_t v) { return raw(&v, 4); }
  Writer& i64(std::int64_t v) { return raw(&v, 8); }
  Writer& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    return raw(s.data(), s.size());
  }
  Writer& append(const Writer& other) { return raw(other.buf_.data(), other.buf_.size()); }
  template <class T, class F>
  Writer& opt(const std::optional<T>& v, F put) {
    u8(v ? 1 : 0);
    if (v) put(*this, *v);
    return *this;
  }
  // The message with its length in front.
  std::string frame() const {
    std::string out(4, '\0');
    const auto n = static_cast<std::uint32_t>(buf_.size());
    std::memcpy(out.data(), &n, 4);
    return out + buf_;
  }

 private:
  Writer& raw(const void* p, std::size_t n) {
    buf_.append(static_cast<const char*>(p), n);
    return *this;
  }
  std::string buf_;
};

// Reads a message; a read past its end answers zeros and marks the message as broken.
class Reader {
 public:
  explicit Reader(std::string data) : data_(std::move(data)) {}
  std::uint8_t u8() { return fixed<std::uint8_t>(); }
  std::uint32_t u32() { return fixed<std::uint32_t>(); }
  std::int64_t i64() { return fixed<std::int64_t>(); }
  std::string str() {
    const std::uint32_t n = u32();
    if (n > data_.size() - pos_) {
      broken_ = true;
      return {};
    }
    std::string out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  bool broken() const { return broken_; }

 private:
  template <class T>
  T fixed() {
    T v{};
    if (sizeof(T) > data_.size() - pos_) {
      broken_ = true;
      return v;
    }
    std::memcpy(&v, data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  std::string data_;
  std::size_t pos_ = 0;
  bool broken_ = false;
};

// Writes all of `data`; false when the other end is gone. A write to a pipe whose reader
// has exited raises SIGPIPE for the writing thread: it is blocked around the write and a
// pending one taken back, so the program's own handling of SIGPIPE never sees it.
bool write_all(int fd, std::string_view data) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool ok = true;
  bool broke = false;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      broke = errno == EPIPE;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (broke) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// Reads exactly `n` bytes, waiting as long as it takes; false at the end of the stream.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::int64_t to_wire(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
// steady_clock is CLOCK_MONOTONIC, one clock for every process of the machine.
Clock::time_point from_wire(std::int64_t ns) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

void put_i32(Writer& w, std::int32_t v) { w.u32(static_cast<std::uint32_t>(v)); }
void put_i64(Writer& w, std::int64_t v) { w.i64(v); }
void put_str(Writer& w, const std::string& s) { w.str(s); }

std::mutex& program_mu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::string& program_slot() {
  static auto* path = new std::string();
  return *path;
}

// quilnex-probe beside the running executable, unless set_probe_program() named another.
std::string probe_program() {
  {
    std::lock_guard lock(program_mu());
    if (!program_slot().empty()) return program_slot();
  }
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "quilnex-probe";
  return (self.parent_path() / "quilnex-probe").string();
}

// The one probe process: started on demand, replaced when it dies or hangs. Every call
// waits for its answer until the deadline it is given; an answer that comes later is read
// and dropped when the next call waits.
class ProbeProcess {
 public:
  ~ProbeProcess() { stop(); }

  // Sends a request of `op` with `args` and waits until `deadline` for the
  // answer. nullopt: no answer (the process is gone, could not be started, or is late).
  std::optional<Reader> call(Op op, const Writer& args, Clock::time_point deadline, std::string* why = nullptr) {
    std::lock_guard lock(mu_);
    if (!running(why)) return std::nullopt;
    const std::uint64_t seq = ++sent_;
    if (answered_ + 1 == seq) waiting_since_ = Clock::now();
    Writer msg;
    msg.i64(static_cast<std::int64_t>(seq)).u8(static_cast<std::uint8_t>(op)).append(args);
    if (!write_all(to_, msg.frame())) {
      ended("it stopped reading");
      if (why) *why = "the probe process ended";
      return std::nullopt;
    }
    while (true) {
      std::optional<Reader> msg = next_message(deadline);
      if (!msg) {
        if (why) *why = pid_ ? "out of time" : "the probe process ended";
        return std::nullopt;
      }
      const auto got = static_cast<std::uint64_t>(msg->i64());
      answered_ = got;
      waiting_since_ = Clock::now();
      if (got == seq) return msg;
    }
  }

  pid_t pid() {
    std::lock_guard lock(mu_);
    return pid_;
  }
  // A process that has ended is told apart from a running one only by the next call.
  std::uint64_t generation() {
    std::lock_guard lock(mu_);
    return generation_;
  }

 private:
  // The process is up: started now when there was none, replaced when it has ended or
  // has not answered for kHungLimit.
  bool running(std::string* why) {
    // Answers that came after their callers stopped waiting: read and dropped.
    while (pid_ != 0 && answered_ < sent_) {
      std::optional<Reader> late = next_message(Clock::now());
      if (!late) break;
      answered_ = static_cast<std::uint64_t>(late->i64());
      waiting_since_ = Clock::now();
    }
    if (pid_ != 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        ended(WIFSIGNALED(status) ? fmt::format("killed by signal {}", WTERMSIG(status))
                                  : fmt::format("exit status {}", WEXITSTATUS(status)));
      } else if (answered_ < sent_ && Clock::now() - waiting_since_ > kHungLimit) {
        ended("it stopped answering");
      }
    }
    if (pid_ != 0) return true;
    return start(why);
  }

  bool start(std::string* why) {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0) return fail(why, fmt::format("no pipe: {}", std::strerror(errno)));
    if (::pipe2(up, O_CLOEXEC) != 0) {
      ::close(down[0]);
      ::close(down[1]);
      return fail(why, fmt::format("no pipe: {}", std::strerror(errno)));
    }
    const std::string program = probe_program();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, down[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, up[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t child = 0;
    const int rc = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(down[0]);
    ::close(up[1]);
    if (rc != 0) {
      ::close(down[1]);
      ::close(up[0]);
      return fail(why, fmt::format("{} cannot be started: {}", program, std::strerror(rc)));
    }
    pid_ = child;
    reaped_ = false;
    to_ = down[1];
    from_ = up[0];
    buf_.clear();
    sent_ = answered_ = 0;
    ++generation_;
    logging::debug(kTarget, "Started the probe process {} ({})", program, pid_);
    return true;
  }

  static bool fail(std::string* why, std::string text) {
    logging::warn(kTarget, "No probe process: {}", text);
    if (why) *why = std::move(text);
    return false;
  }

  void ended(std::string_view how) {
    logging::warn(kTarget, "The probe process {} ended ({}); the next probe starts another", pid_, how);
    stop();
  }

  void stop() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    to_ = from_ = -1;
    if (pid_ != 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = 0;
  }

  // The next whole message, waiting until `deadline`; nullopt when late or the stream ended
  // (then the process is stopped).
  std::optional<Reader> next_message(Clock::time_point deadline) {
    while (true) {
      if (buf_.size() >= 4) {
        std::uint32_t n = 0;
        std::memcpy(&n, buf_.data(), 4);
        if (n > kMaxFrame) {
          ended("it sent a broken message");
          return std::nullopt;
        }
        if (buf_.size() >= 4 + n) {
          Reader r(buf_.substr(4, n));
          buf_.erase(0, 4 + n);
          return r;
        }
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{from_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 60000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        if (left <= 0) return std::nullopt;
        continue;
      }
      char chunk[65536];
      const ssize_t got = ::read(from_, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        ended("its answers ended");
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  std::mutex mu_;
  pid_t pid_ = 0;
  bool reaped_ = false;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
  std::uint64_t sent_ = 0;
  std::uint64_t answered_ = 0;
  Clock::time_point waiting_since_;
  std::uint64_t generation_ = 0;
};

// Never destroyed: detached probe threads may use it until the process ends.
ProbeProcess& probe_process() {
  static auto* p = new ProbeProcess();
  return *p;
}

// An element of the probe process. Its reads answer as failed once the deadline has passed
// or when the process that holds it has been replaced.
class RemoteElement final : public AccessibleElement {
 public:
  RemoteElement(std::uint32_t handle, std::uint64_t generation, Clock::time_point deadline)
      : handle_(handle), generation_(generation), deadline_(deadline) {}

  std::optional<std::int32_t> control_type() override {
    auto r = ask(Op::ControlType);
    if (!r || !r->u8()) return std::nullopt;
    return static_cast<std::int32_t>(r->u32());
  }
  bool is_password() override {
    auto r = ask(Op::IsPassword);
    // A field that cannot be asked might be one: it is not read.
    return !r || r->u8() != 0;
  }
  std::string name() override {
    auto r = ask(Op::Name);
    return r ? r->str() : std::string();
  }
  bool has_value_pattern() override { return flag(Op::HasValue); }
  std::optional<std::string> value() override { return text_answer(ask(Op::Value)); }
  bool has_text_pattern() override { return flag(Op::HasText); }
  std::optional<std::int64_t> character_count() override {
    auto r = ask(Op::CharacterCount);
    if (!r || !r->u8()) return std::nullopt;
    return r->i64();
  }
  std::optional<std::string> text(std::int64_t start, std::int64_t end) override {
    Writer args;
    args.i64(start).i64(end);
    return text_answer(ask(Op::Text, args));
  }
  std::optional<std::vector<TextSpan>> selections() override {
    auto r = ask(Op::Selections);
    if (!r || !r->u8()) return std::nullopt;
    std::vector<TextSpan> out(r->u32());
    for (TextSpan& s : out) {
      s.start = r->i64();
      s.end = r->i64();
    }
    if (r->broken()) return std::nullopt;
    return out;
  }
  std::unique_ptr<AccessibleElement> top_level_window() override {
    auto r = ask(Op::TopLevelWindow);
    const std::uint32_t h = r ? r->u32() : 0;
    if (h == 0) return nullptr;
    return std::make_unique<RemoteElement>(h, generation_, deadline_);
  }
  std::vector<std::unique_ptr<AccessibleElement>> edit_descendants() override {
    std::vector<std::unique_ptr<AccessibleElement>> out;
    auto r = ask(Op::EditDescendants);
    if (!r) return out;
    const std::uint32_t n = r->u32();
    for (std::uint32_t i = 0; i < n && !r->broken(); ++i) {
      out.push_back(std::make_unique<RemoteElement>(r->u32(), generation_, deadline_));
    }
    return out;
  }

 private:
  std::optional<Reader> ask(Op op, const Writer& extra = Writer()) {
    if (Clock::now() >= deadline_ || probe_process().generation() != generation_) return std::nullopt;
    Writer args;
    args.u32(handle_).append(extra);
    auto r = probe_process().call(op, args, deadline_);
    if (r && r->broken()) return std::nullopt;
    return r;
  }
  bool flag(Op op) {
    auto r = ask(op);
    return r && r->u8() != 0;
  }
  static std::optional<std::string> text_answer(std::optional<Reader> r) {
    if (!r || !r->u8()) return std::nullopt;
    std::string s = r->str();
    if (r->broken()) return std::nullopt;
    return s;
  }

  std::uint32_t handle_;
  std::uint64_t generation_;
  Clock::time_point deadline_;
};

class ProcessAccessibility final : public Accessibility {
 public:
  util::Result<void, std::string> init() override {
    std::string why;
    auto r = probe_process().call(Op::Init, Writer(), Clock::now() + kStartLimit, &why);
    if (!r) return util::unexpected(why);
    if (!r->u8()) return util::unexpected(r->str());
    return {};
  }

  util::Result<std::unique_ptr<AccessibleElement>, std::string> focused_element(std::uint32_t pid,
                                                                                Clock::time_point deadline) override {
    Writer args;
    args.u32(0).u32(pid).i64(to_wire(deadline));
    std::string why;
    const std::uint64_t generation_before = probe_process().generation();
    auto r = probe_process().call(Op::Focused, args, deadline, &why);
    if (!r) return util::unexpected(why);
    const std::uint64_t generation = probe_process().generation();
    if (generation != generation_before) logging::debug(kTarget, "A new probe process answers");
    if (!r->u8()) return util::unexpected(r->str());
    const std::uint32_t handle = r->u32();
    if (r->broken()) return util::unexpected(std::string("a broken answer"));
    return std::unique_ptr<AccessibleElement>(std::make_unique<RemoteElement>(handle, generation, deadline));
  }
};

}  // namespace

std::shared_ptr<Accessibility> atspi_accessibility() { return std::make_shared<ProcessAccessibility>(); }

void set_probe_program(std::string path) {
  std::lock_guard lock(program_mu());
  program_slot() = std::move(path);
}

std::uint32_t probe_process_id() { return static_cast<std::uint32_t>(probe_process().pid()); }

int serve_accessibility(int in_fd, int out_fd, std::shared_ptr<Accessibility> service) {
  std::map<std::uint32_t, std::unique_ptr<AccessibleElement>> elements;
  std::uint32_t next_handle = 1;
  bool ready = false;
  const auto keep = [&](std::unique_ptr<AccessibleElement> e) {
    const std::uint32_t h = next_handle++;
    elements.emplace(h, std::move(e));
    return h;
  };
  const auto init = [&]() -> util::Result<void, std::string> {
    if (ready) return {};
    auto r = service->init();
    ready = r.ok();
    return r;
  };

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct Ctx {
    std::function<bool()> handle;
    GMainLoop* loop;
  };
  Ctx ctx;
  ctx.loop = loop;
  ctx.handle = [&]() -> bool {
    std::uint32_t n = 0;
    if (!read_exact(in_fd, reinterpret_cast<char*>(&n), 4) || n > kMaxFrame) return false;
    std::string body(n, '\0');
    if (!read_exact(in_fd, body.data(), n)) return false;
    Reader in(std::move(body));
    const std::int64_t seq = in.i64();
    const auto op = static_cast<Op>(in.u8());
    Writer out;
    out.i64(seq);
    if (op == Op::Init) {
      auto r = init();
      out.u8(r ? 1 : 0);
      if (!r) out.str(r.error());
      return write_all(out_fd, out.frame());
    }
    const std::uint32_t handle = in.u32();
    if (op == Op::Focused) {
      // A new probe: the elements of the one before are no longer asked for.
      elements.clear();
      const std::uint32_t pid = in.u32();
      const Clock::time_point deadline = from_wire(in.i64());
      auto r = init();
      if (!r) {
        out.u8(0).str(r.error());
      } else if (auto e = service->focused_element(pid, deadline)) {
        out.u8(1).u32(keep(std::move(*e)));
      } else {
        out.u8(0).str(e.error());
      }
      return write_all(out_fd, out.frame());
    }
    auto it = elements.find(handle);
    AccessibleElement* e = it == elements.end() ? nullptr : it->second.get();
    switch (op) {
      case Op::ControlType:
        out.opt(e ? e->control_type() : std::nullopt, put_i32);
        break;
      case Op::IsPassword: out.u8(!e || e->is_password() ? 1 : 0); break;
      case Op::Name: out.str(e ? e->name() : std::string()); break;
      case Op::HasValue: out.u8(e && e->has_value_pattern() ? 1 : 0); break;
      case Op::Value: out.opt(e ? e->value() : std::nullopt, put_str); break;
      case Op::HasText: out.u8(e && e->has_text_pattern() ? 1 : 0); break;
      case Op::CharacterCount: out.opt(e ? e->character_count() : std::nullopt, put_i64); break;
      case Op::Text: {
        const std::int64_t start = in.i64();
        const std::int64_t end = in.i64();
        out.opt(e ? e->text(start, end) : std::nullopt, put_str);
        break;
      }
      case Op::Selections: {
        auto s = e ? e->selections() : std::nullopt;
        out.u8(s ? 1 : 0);
        if (s) {
          out.u32(static_cast<std::uint32_t>(s->size()));
          for (const TextSpan& span : *s) out.i64(span.start).i64(span.end);
        }
        break;
      }
      case Op::TopLevelWindow: {
        auto w = e ? e->top_level_window() : nullptr;
        out.u32(w ? keep(std::move(w)) : 0);
        break;
      }
      case Op::EditDescendants: {
        auto edits = e ? e->edit_descendants() : std::vector<std::unique_ptr<AccessibleElement>>();
        out.u32(static_cast<std::uint32_t>(edits.size()));
        for (auto& edit : edits) out.u32(keep(std::move(edit)));
        break;
      }
      default: return false;
    }
    return write_all(out_fd, out.frame());
  };
  // The requests are taken on the main loop, which also serves the library's own
  // messages between them: one thread does everything.
  g_unix_fd_add(
      in_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* c = static_cast<Ctx*>(data);
        if (c->handle()) return G_SOURCE_CONTINUE;
        g_main_loop_quit(c->loop);
        return G_SOURCE_REMOVE;
      },
      &ctx);
  g_main_loop_run(loop);
  elements.clear();
  g_main_loop_unref(loop);
  return 0;
}

}  // namespace quilnex::platform
