// The logger: records come in through a bounded queue or, from time-critical threads, a
// lock-free ring, and one writer thread formats them in the order of the calls and writes
// them to its outputs (outputs.h); flush waits for it with a bound. The line's format and the
// level filter are line_format.cpp's.
#include "logging/logging.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/outputs.h"
#include "util/guarded.h"
#include "util/mpsc_ring.h"
#include "util/wakeup.h"
#include "util/utf.h"

namespace quilnex::logging {
namespace {

constexpr std::string_view kOwnTarget = logging::targets::kProgram;

// Records queued beyond this many are dropped (and counted) rather than kept: a caller
// must never wait for the writer, and memory must not grow without bound when the
// outputs stall.
constexpr std::size_t kMaxQueued = 100'000;
// Records of time-critical threads the ring holds before it drops them (a power of two).
constexpr std::size_t kRingSlots = 1024;
// The longest target a ring record keeps; a longer one is cut.
constexpr std::size_t kFixedTargetBytes = 44;
// How long flush waits for the writer before giving up (a stalled disk).
constexpr auto kFlushWait = std::chrono::seconds(5);

struct Record {
  std::uint64_t seq;  // the order of the calls across both ways in
  std::chrono::system_clock::time_point when;
  Level level;
  std::size_t target_size;
  std::string text;  // target, then message
};

// One record of a time-critical thread, in place in the ring.
struct RingRecord {
  std::uint64_t seq = 0;
  std::chrono::system_clock::time_point when;
  Level level = Level::Info;
  bool cut = false;
  std::uint8_t target_size = 0;
  std::uint8_t message_size = 0;
  // Set: `message` holds the arguments that `formatter` formats with `format`.
  detail::KeptFormatter formatter = nullptr;
  const char* format = nullptr;
  std::size_t format_size = 0;
  char target[kFixedTargetBytes];
  char message[detail::kFixedMessageBytes];
};
static_assert(detail::kFixedMessageBytes <= 255 && kFixedTargetBytes <= 255);

// The first bytes of `text` (cut from a longer text) without a character left in part at
// the end.
std::size_t whole_utf8_prefix(std::string_view text) {
  std::size_t lead = text.size();
  while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0) return text.size();
  const auto c = static_cast<unsigned char>(text[lead - 1]);
  const std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return lead - 1 + length > text.size() ? lead - 1 : text.size();
}

struct Logger {
  // Queue side: taken by every caller but time-critical ones, for the push alone.
  std::mutex mu;
  std::condition_variable written;  // flush waits here
  std::vector<Record> queue;
  std::uint64_t done = 0;           // records written (or reported dropped) and flushed so far
  std::size_t dropped = 0;          // by the queue, not yet reported
  // The time-critical threads' way in.
  util::MpscRing<RingRecord, kRingSlots> ring;
  std::atomic<std::uint64_t> ring_dropped{0};  // not yet reported
  // Both ways in.
  std::atomic<std::uint64_t> next_seq{0};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> dropped_total{0};
  // Moves at every record (or drop) that came in; the writer sleeps on it. A keyboard
  // hook's records wake it only once the hook has answered its key (it defers its wakes).
  util::Wakeup news;
  std::atomic<const util::Clock*> clock{&util::system_clock()};
  // Callers reading the clock now. init_logging, once it has put a new clock in place,
  // waits until no caller still reads the old one: a clock given to the logger may end
  // right after it has been replaced, while a thread that outlives its owner still logs.
  std::atomic<int> clock_readers{0};

  std::chrono::system_clock::time_point now() {
    clock_readers.fetch_add(1);
    const auto when = clock.load()->now();
    clock_readers.fetch_sub(1);
    return when;
  }

  void replace_clock(const util::Clock* next) {
    clock.store(next);
    while (clock_readers.load() != 0) std::this_thread::yield();
  }

  // Output side: the writer's, and init_logging's when it swaps the outputs.
  std::mutex out_mu;
  detail::Console console;
  std::FILE* file = nullptr;

  Logger() {
    console.open(stdout);
    std::thread([this] { run(); }).detach();
  }

  void run() {
    // Woken by a time-critical caller, the writer never takes that caller's processor
    // from it: a batch thread does not preempt on its wake-up, it runs when the
    // scheduler's turn comes.
    sched_param batch_policy{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch_policy);
    std::vector<Record> batch;
    std::string line;
    auto put = [&](const std::string& l) {
      console.write(l);
      if (file && std::fwrite(l.data(), 1, l.size(), file) != l.size()) std::clearerr(file);
    };
    for (;;) {
      // Read before looking for records: news after this ends the sleep below at once.
      const std::uint64_t seen = news.count();
      std::size_t lost = 0;
      {
        std::lock_guard lock(mu);
        batch.swap(queue);
        lost = std::exchange(dropped, 0);
      }
      // The ring after the queue: a record queued after a ring record it knew of (the
      // hook's line, then the dispatcher's) finds that record here.
      const std::size_t queued = batch.size();
      while (const RingRecord* slot = ring.front()) {
        std::string text(slot->target, slot->target_size);
        if (slot->formatter != nullptr) {
          // Formatted here, then cut as a record the thread formatted itself would be.
          std::string message;
          slot->formatter(std::string_view(slot->format, slot->format_size), slot->message, message);
          const std::string_view m = message;
          const bool cut = m.size() > detail::kFixedMessageBytes;
          text.append(cut ? m.substr(0, whole_utf8_prefix(m.substr(0, detail::kFixedMessageBytes))) : m);
          if (cut) text += "…";
        } else {
          text.append(slot->message, slot->message_size);
          if (slot->cut) text += "…";
        }
        batch.push_back(Record{slot->seq, slot->when, slot->level, slot->target_size, std::move(text)});
        ring.pop();
      }
      lost += ring_dropped.exchange(0);
      if (batch.empty() && lost == 0) {
        news.wait(seen);
        continue;
      }
      if (queued > 0 && batch.size() > queued) {
        std::stable_sort(batch.begin(), batch.end(), [](const Record& a, const Record& b) { return a.seq < b.seq; });
      }
      {
        std::lock_guard out(out_mu);
        for (const Record& r : batch) {
          std::string_view text = r.text;
          line = format_log_line(r.when, r.level, text.substr(0, r.target_size), text.substr(r.target_size));
          line += '\n';
          put(line);
        }
        if (lost > 0) {
          line = format_log_line(now(), Level::Warn, kOwnTarget,
                                 fmt::format("{} log lines were dropped: the log could not keep up", lost));
          line += '\n';
          put(line);
        }
        console.flush();
        if (file && std::fflush(file) != 0) std::clearerr(file);
      }
      {
        std::lock_guard lock(mu);
        done += batch.size() + lost;
      }
      written.notify_all();
      batch.clear();
    }
  }

  void push(Record r) {
    {
      std::lock_guard lock(mu);
      if (queue.size() >= kMaxQueued) {
        ++dropped;
        dropped_total.fetch_add(1, std::memory_order_relaxed);
        accepted.fetch_add(1, std::memory_order_relaxed);  // its warning is written
      } else {
        r.seq = next_seq.fetch_add(1, std::memory_order_relaxed);
        queue.push_back(std::move(r));
        accepted.fetch_add(1, std::memory_order_relaxed);
      }
    }
    news.notify();
  }

  void push_fixed(Level level, std::string_view target, std::string_view message, std::size_t full_size,
                  detail::KeptFormatter formatter = nullptr, std::string_view format = {}) {
    const auto when = now();
    const bool in = ring.push([&](RingRecord& slot) {
      slot.formatter = formatter;
      slot.format = format.data();
      slot.format_size = format.size();
      slot.seq = next_seq.fetch_add(1, std::memory_order_relaxed);
      slot.when = when;
      slot.level = level;
      const std::string_view t = target.substr(0, kFixedTargetBytes);
      slot.target_size = static_cast<std::uint8_t>(t.size() < target.size() ? whole_utf8_prefix(t) : t.size());
      std::memcpy(slot.target, t.data(), slot.target_size);
      const std::string_view m = message.substr(0, detail::kFixedMessageBytes);
      slot.cut = full_size > m.size();
      slot.message_size = static_cast<std::uint8_t>(slot.cut ? whole_utf8_prefix(m) : m.size());
      std::memcpy(slot.message, m.data(), slot.message_size);
    });
    if (!in) {
      ring_dropped.fetch_add(1, std::memory_order_relaxed);
      dropped_total.fetch_add(1, std::memory_order_relaxed);
    }
    accepted.fetch_add(1, std::memory_order_relaxed);  // a dropped one counts by its warning
    news.notify();
  }

  void wait_written() {
    const std::uint64_t target = accepted.load();
    // A record whose wake-up its thread still defers is written too, and the writer is
    // woken at once also when the caller is such a thread (the hook's, ending on a fatal
    // error): a deferred wake-up would come only after the wait below.
    news.notify_now();
    std::unique_lock lock(mu);
    written.wait_for(lock, kFlushWait, [&] { return done >= target; });
  }
};

Logger& logger() {
  static Logger* l = new Logger;  // never destroyed: detached threads may log at exit
  return *l;
}

void flush_for_fatal() { flush(); }

// An uncaught exception ends the process too: the lines before it are written first.
std::terminate_handler previous_terminate = nullptr;
[[noreturn]] void terminate_after_flush() {
  flush();
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

void init_logging(const LogConfig& config) {
  std::filesystem::path file_path = config.dir / "quilnex.log";
  std::FILE* file = config.dir.empty() ? nullptr : detail::open_log_file(config.dir, file_path);

  {
    Logger& l = logger();
    // Lines logged before this call go to the outputs they were logged for.
    l.wait_written();
    std::lock_guard out(l.out_mu);
    if (l.file) std::fclose(l.file);
    l.file = file;
    l.console.open(config.console);
    l.replace_clock(config.clock ? config.clock : &util::system_clock());
  }
  util::set_fatal_hook(flush_for_fatal);
  static std::once_flag terminate_once;
  std::call_once(terminate_once, [] { previous_terminate = std::set_terminate(terminate_after_flush); });
  info(kOwnTarget, "─── Quilnex started ───");
  info(kOwnTarget, "Log file: {}", file_path.string());
  // The start lines are on both outputs when start-up goes on.
  logger().wait_written();
}

void detail::submit(Level level, std::size_t target_size, std::string&& text) {
  Logger& l = logger();
  l.push(Record{0, l.now(), level, target_size, std::move(text)});
}

void detail::submit_fixed(Level level, std::string_view target, std::string_view message,
                          std::size_t full_size) {
  logger().push_fixed(level, target, message, full_size);
}

void detail::submit_kept(Level level, std::string_view target, std::string_view format, KeptFormatter formatter,
                         const char* kept, std::size_t size) {
  logger().push_fixed(level, target, std::string_view(kept, size), size, formatter, format);
}

void set_time_critical_thread() {
  detail::time_critical_thread = true;
  (void)logger();  // the ring exists before the first record
}

std::unique_lock<std::mutex> detail::hold_queue_lock() { return std::unique_lock(logger().mu); }

std::uint64_t dropped_lines() { return logger().dropped_total.load(); }

bool writer_asleep() {
  Logger& l = logger();
  return l.news.has_waiters() && l.accepted.load() == [&] {
    std::lock_guard lock(l.mu);
    return l.done;
  }();
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  if (detail::time_critical_thread) {
    detail::submit_fixed(level, target, message.substr(0, detail::kFixedMessageBytes), message.size());
    return;
  }
  std::string text;
  text.reserve(target.size() + message.size());
  text.append(target);
  text.append(message);
  detail::submit(level, target.size(), std::move(text));
}

void flush() { logger().wait_written(); }

}  // namespace quilnex::logging
