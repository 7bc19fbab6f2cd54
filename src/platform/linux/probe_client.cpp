// AT-SPI in a probe process of its own, the program's side. libatspi keeps process-wide
// state that is not thread-safe, and once the session's accessibility is on, GTK's
// accessibility bridge in our own process uses that same state from the main loop. So the
// program never calls libatspi itself: a small program (quilnex-probe, probe_server.cpp)
// does, on its one thread, and answers over a pair of pipes (probe_wire.h). Each element
// the program holds is a handle into that process.
//
// A probe process that dies costs the reads in flight (they answer as failed reads); the
// next probe starts a new one. One that stops answering for kHungLimit is replaced too.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "logging/logging.h"
#include "platform/accessibility.h"
#include "platform/linux/probe_wire.h"
#include "util/clock.h"
#include "util/fd.h"

extern char** environ;

namespace quilnex::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = logging::targets::kAtspi;
// The start of a probe process (its libraries, its connection to the accessibility bus).
constexpr auto kStartLimit = std::chrono::seconds(5);
// A request unanswered for this long means a stuck process: it is replaced.
constexpr auto kHungLimit = std::chrono::seconds(5);

using probe_wire::FrameReader;
using probe_wire::Op;
using probe_wire::Reader;
using probe_wire::to_wire;
using probe_wire::write_all;
using probe_wire::Writer;
using util::open_pipe;
using util::Pipe;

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
    if (!write_all(to_.get(), msg.frame())) {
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
    begin(0, util::UniqueFd(to), util::UniqueFd(from));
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
    // Requests go down to the process's standard input, answers come up from its output.
    Pipe down, up;
    if (!open_pipe(down) || !open_pipe(up)) return fail(why, fmt::format("no pipe: {}", std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, down.read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, up.write.get(), STDOUT_FILENO);
    // The process gets its two pipes and standard error, nothing else the program holds
    // (files, sockets, other pipes), whether opened close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t child = 0;
    const int rc = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The process's ends are its own now.
    down.read.reset();
    up.write.reset();
    if (rc != 0) return fail(why, fmt::format("{} cannot be started: {}", program, std::strerror(rc)));
    begin(child, std::move(down.write), std::move(up.read));
    logging::debug(kTarget, "Started the probe process {} ({})", program, pid_);
    return true;
  }

  void begin(pid_t child, util::UniqueFd to, util::UniqueFd from) {
    pid_ = child;
    up_ = true;
    reaped_ = false;
    to_ = std::move(to);
    from_ = std::move(from);
    frames_.clear();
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
    to_.reset();
    from_.reset();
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
  // or broke (then the process is stopped).
  std::optional<Reader> next_message(Clock::time_point deadline) {
    FrameReader::Next next = frames_.next(from_.get(), deadline);
    switch (next.status) {
      case FrameReader::Status::Message: return Reader(std::move(next.message));
      case FrameReader::Status::Late: return std::nullopt;
      case FrameReader::Status::TooLong:
        ended(fmt::format("it sent a message of {} bytes, more than any answer holds", next.length));
        return std::nullopt;
      case FrameReader::Status::Ended: break;
    }
    ended("its answers ended");
    return std::nullopt;
  }

  std::mutex mu_;
  pid_t pid_ = 0;
  // The pipes are open (a process runs, or a test's pipes stand in for one).
  bool up_ = false;
  bool reaped_ = false;
  util::UniqueFd to_;
  util::UniqueFd from_;
  FrameReader frames_;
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

}  // namespace quilnex::platform
