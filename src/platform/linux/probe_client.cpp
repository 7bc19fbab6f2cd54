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
#include <atomic>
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
#include "platform/linux/probe_wire.h"
#include "util/clock.h"

extern char** environ;

namespace quilnex::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "quilnex_lib::platform::atspi";
// The start of a probe process (its libraries, its connection to the accessibility bus).
constexpr auto kStartLimit = std::chrono::seconds(5);
// A request unanswered for this long means a stuck process: it is replaced.
constexpr auto kHungLimit = std::chrono::seconds(5);

using probe_wire::kMaxFrame;
using probe_wire::Op;
using probe_wire::Reader;
using probe_wire::Writer;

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
// A text as sent: at most kMaxText bytes, cut before a character that would not fit.
void put_str(Writer& w, const std::string& s) {
  std::size_t n = std::min(s.size(), probe_wire::kMaxText);
  if (n < s.size()) {
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  }
  w.str(std::string_view(s).substr(0, n));
}

std::mutex& program_mu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::string& program_slot() {
  static auto* path = new std::string();
  return *path;
}
// The clock of the hang check; a test's own when it set one.
std::atomic<const util::Clock*>& hang_clock_slot() {
  static std::atomic<const util::Clock*> clock{nullptr};
  return clock;
}
Clock::time_point hang_now() {
  const util::Clock* c = hang_clock_slot().load();
  return c ? c->steady_now() : Clock::now();
}

// quilnex-probe beside the running executable, unless set_probe_program() named another.
// Empty when the program's own path cannot be read (no /proc): a name looked up anywhere
// else (the working folder) could run a file someone put there.
std::string probe_program() {
  {
    std::lock_guard lock(program_mu());
    if (!program_slot().empty()) return program_slot();
  }
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.is_absolute()) return {};
  return (self.parent_path() / "quilnex-probe").string();
}

// The one probe process: started on demand, replaced when it dies, hangs or breaks the
// protocol. Every call waits for its answer until the deadline it is given; an answer that
// comes later is read and dropped when the next call waits.
class ProbeProcess {
 public:
  ~ProbeProcess() { stop(); }

  // Sends a request of `op` with `args` and waits until `deadline` for the
  // answer. nullopt: no answer (the process is gone, could not be started, is late, or
  // sent something that is no answer). A request about an element names the process
  // `generation` that holds it: once that process is gone, there is no answer.
  std::optional<Reader> call(Op op, const Writer& args, Clock::time_point deadline, std::string* why = nullptr,
                             std::optional<std::uint64_t> generation = std::nullopt) {
    std::lock_guard lock(mu_);
    // The element's process is gone: no new one is started for it.
    if (generation && (!up_ || *generation != generation_)) return std::nullopt;
    if (!running(why)) return std::nullopt;
    if (generation && *generation != generation_) return std::nullopt;
    const std::uint64_t seq = ++sent_;
    if (answered_ + 1 == seq) waiting_since_ = hang_now();
    Writer msg;
    msg.i64(static_cast<std::int64_t>(seq)).u8(static_cast<std::uint8_t>(op)).append(args);
    if (!write_all(to_, msg.frame())) {
      ended("it stopped reading");
      if (why) *why = "the probe process ended";
      return std::nullopt;
    }
    while (true) {
      std::optional<Reader> msg = next_answer(deadline);
      if (!msg) {
        if (why) *why = up_ ? "out of time" : "the probe process ended";
        return std::nullopt;
      }
      if (answered_ == seq) return msg;
    }
  }

  // An answer of the process of `generation` did not hold what its request asks for: the
  // stream is broken, and the process is replaced.
  void broken_answer(std::uint64_t generation, Op op) {
    std::lock_guard lock(mu_);
    if (up_ && generation == generation_) {
      ended(fmt::format("it sent a broken answer to request {}", static_cast<int>(op)));
    }
  }

  // For tests: the process's two ends are these pipes, with no process behind them.
  void adopt(int to, int from) {
    std::lock_guard lock(mu_);
    stop();
    begin(0, to, from);
  }
  void stop_now() {
    std::lock_guard lock(mu_);
    stop();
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
    while (up_ && answered_ < sent_ && next_answer(Clock::now())) {
    }
    if (up_ && pid_ != 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        ended(WIFSIGNALED(status) ? fmt::format("killed by signal {}", WTERMSIG(status))
                                  : fmt::format("exit status {}", WEXITSTATUS(status)));
      }
    }
    if (up_ && answered_ < sent_ && hang_now() - waiting_since_ > kHungLimit) ended("it stopped answering");
    if (up_) return true;
    return start(why);
  }

  bool start(std::string* why) {
    const std::string program = probe_program();
    if (program.empty()) return fail(why, "the program's own path cannot be read, so quilnex-probe cannot be found");
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0) return fail(why, fmt::format("no pipe: {}", std::strerror(errno)));
    if (::pipe2(up, O_CLOEXEC) != 0) {
      ::close(down[0]);
      ::close(down[1]);
      return fail(why, fmt::format("no pipe: {}", std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, down[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, up[1], STDOUT_FILENO);
    // The process gets its two pipes and standard error, nothing else the program holds
    // (files, sockets, other pipes), whether opened close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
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
    begin(child, down[1], up[0]);
    logging::debug(kTarget, "Started the probe process {} ({})", program, pid_);
    return true;
  }

  void begin(pid_t child, int to, int from) {
    pid_ = child;
    up_ = true;
    reaped_ = false;
    to_ = to;
    from_ = from;
    buf_.clear();
    sent_ = answered_ = 0;
    ++generation_;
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
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = 0;
    up_ = false;
  }

  // The next answer, waiting until `deadline`, with answered_ set to its sequence number;
  // nullopt when late or when the stream ended or broke (then the process is stopped). An
  // answer comes to each request in turn: one to a request that was never sent, or that
  // was answered already, breaks the stream.
  std::optional<Reader> next_answer(Clock::time_point deadline) {
    std::optional<Reader> msg = next_message(deadline);
    if (!msg) return std::nullopt;
    const auto got = static_cast<std::uint64_t>(msg->i64());
    if (msg->broken() || got != answered_ + 1 || got > sent_) {
      ended(fmt::format("it answered request {}, which was not the next one waiting ({} sent, {} answered)", got,
                        sent_, answered_));
      return std::nullopt;
    }
    answered_ = got;
    waiting_since_ = hang_now();
    return msg;
  }

  // The next whole message, waiting until `deadline`; nullopt when late or the stream ended
  // (then the process is stopped).
  std::optional<Reader> next_message(Clock::time_point deadline) {
    while (true) {
      if (buf_.size() >= 4) {
        std::uint32_t n = 0;
        std::memcpy(&n, buf_.data(), 4);
        if (n > kMaxFrame) {
          ended(fmt::format("it sent a message of {} bytes, more than any answer holds", n));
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
      // No more than the rest of the message being read (or its length): a flood stays in
      // the pipe and is never held here beyond one message's bound.
      std::size_t want = 65536;
      if (buf_.size() >= 4) {
        std::uint32_t n = 0;
        std::memcpy(&n, buf_.data(), 4);
        want = std::min<std::size_t>(want, 4 + n - buf_.size());
      }
      char chunk[65536];
      const ssize_t got = ::read(from_, chunk, want);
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
  // The pipes are open (a process runs, or a test's pipes stand in for one).
  bool up_ = false;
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
    if (!r) return std::nullopt;
    const bool has = r->u8() != 0;
    const std::uint32_t type = has ? r->u32() : 0;
    if (!whole(*r, Op::ControlType) || !has) return std::nullopt;
    return static_cast<std::int32_t>(type);
  }
  bool is_password() override {
    // A field that cannot be asked might be one: it is not read.
    auto r = ask(Op::IsPassword);
    if (!r) return true;
    const bool password = r->u8() != 0;
    return !whole(*r, Op::IsPassword) || password;
  }
  std::string name() override {
    auto r = ask(Op::Name);
    if (!r) return {};
    std::string out = r->str();
    return whole(*r, Op::Name) ? out : std::string();
  }
  bool has_value_pattern() override { return flag(Op::HasValue); }
  std::optional<std::string> value() override { return text_answer(Op::Value); }
  bool has_text_pattern() override { return flag(Op::HasText); }
  std::optional<std::int64_t> character_count() override {
    auto r = ask(Op::CharacterCount);
    if (!r) return std::nullopt;
    const bool has = r->u8() != 0;
    const std::int64_t n = has ? r->i64() : 0;
    if (!whole(*r, Op::CharacterCount) || !has) return std::nullopt;
    return n;
  }
  std::optional<std::string> text(std::int64_t start, std::int64_t end) override {
    Writer args;
    args.i64(start).i64(end);
    return text_answer(Op::Text, args);
  }
  std::optional<std::vector<TextSpan>> selections() override {
    auto r = ask(Op::Selections);
    if (!r) return std::nullopt;
    const bool has = r->u8() != 0;
    std::vector<TextSpan> out;
    if (has) {
      // The count is checked against the bytes that follow before anything is made of it.
      out.resize(r->count(16));
      for (TextSpan& s : out) {
        s.start = r->i64();
        s.end = r->i64();
      }
    }
    if (!whole(*r, Op::Selections) || !has) return std::nullopt;
    return out;
  }
  std::unique_ptr<AccessibleElement> top_level_window() override {
    auto r = ask(Op::TopLevelWindow);
    if (!r) return nullptr;
    const std::uint32_t h = r->u32();
    if (!whole(*r, Op::TopLevelWindow) || h == 0) return nullptr;
    return std::make_unique<RemoteElement>(h, generation_, deadline_);
  }
  std::vector<std::unique_ptr<AccessibleElement>> edit_descendants() override {
    std::vector<std::unique_ptr<AccessibleElement>> out;
    auto r = ask(Op::EditDescendants);
    if (!r) return out;
    const std::uint32_t n = r->count(4);
    std::vector<std::uint32_t> handles(n);
    for (std::uint32_t& h : handles) h = r->u32();
    if (!whole(*r, Op::EditDescendants)) return out;
    for (std::uint32_t h : handles) out.push_back(std::make_unique<RemoteElement>(h, generation_, deadline_));
    return out;
  }

 private:
  std::optional<Reader> ask(Op op, const Writer& extra = Writer()) {
    if (Clock::now() >= deadline_) return std::nullopt;
    Writer args;
    args.u32(handle_).append(extra);
    return probe_process().call(op, args, deadline_, nullptr, generation_);
  }
  // The answer held exactly what `op` answers; otherwise the stream is broken.
  bool whole(const Reader& r, Op op) {
    if (r.whole()) return true;
    probe_process().broken_answer(generation_, op);
    return false;
  }
  bool flag_answer(Reader& r, Op op) {
    const bool on = r.u8() != 0;
    return whole(r, op) && on;
  }
  bool flag(Op op) {
    auto r = ask(op);
    return r && flag_answer(*r, op);
  }
  std::optional<std::string> text_answer(Op op, const Writer& extra = Writer()) {
    auto r = ask(op, extra);
    if (!r) return std::nullopt;
    const bool has = r->u8() != 0;
    std::string s = has ? r->str() : std::string();
    if (!whole(*r, op) || !has) return std::nullopt;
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
    const std::uint64_t generation = probe_process().generation();
    const bool ok = r->u8() != 0;
    std::string error = ok ? std::string() : r->str();
    if (!r->whole()) {
      probe_process().broken_answer(generation, Op::Init);
      return util::unexpected(std::string("a broken answer"));
    }
    if (!ok) return util::unexpected(error);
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
    const bool found = r->u8() != 0;
    const std::uint32_t handle = found ? r->u32() : 0;
    std::string error = found ? std::string() : r->str();
    if (!r->whole()) {
      probe_process().broken_answer(generation, Op::Focused);
      return util::unexpected(std::string("a broken answer"));
    }
    if (!found) return util::unexpected(std::move(error));
    return std::unique_ptr<AccessibleElement>(std::make_unique<RemoteElement>(handle, generation, deadline));
  }
};

}  // namespace

std::shared_ptr<Accessibility> atspi_accessibility() { return std::make_shared<ProcessAccessibility>(); }

void set_probe_program(std::string path) {
  {
    std::lock_guard lock(program_mu());
    program_slot() = std::move(path);
  }
  // A process of the program named before is not asked again.
  probe_process().stop_now();
}

void adopt_probe_pipes(int to_process, int from_process) { probe_process().adopt(to_process, from_process); }

void set_probe_hang_clock(const util::Clock* clock) { hang_clock_slot().store(clock); }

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
      if (!r) put_str(out, r.error());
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
        put_str(out.u8(0), r.error());
      } else if (auto e = service->focused_element(pid, deadline)) {
        out.u8(1).u32(keep(std::move(*e)));
      } else {
        put_str(out.u8(0), e.error());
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
      case Op::Name: put_str(out, e ? e->name() : std::string()); break;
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
          s->resize(std::min(s->size(), probe_wire::kMaxItems));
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
        edits.resize(std::min(edits.size(), probe_wire::kMaxItems));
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
