/*
 * Keeps two separate pieces of process-wide state, each behind its own mutex. One is a queue of
 * noted key events, appended by note() in arrival order and searched from the oldest by take().
 * The other counts live ChordInProgress objects, and wait_no_chord() sleeps until that count is
 * zero.
 */
#include "platform/simulated_keys.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace quilnex::platform::simulated_keys {

namespace {

struct Noted {
  std::uint32_t vk;
  bool down;
  Instant at;
};

// A chord is a handful of events; more than this waiting means the hook is not running.
constexpr std::size_t kMaxNoted = 64;

std::mutex g_mu;
std::deque<Noted>& noted() {
  // Never destroyed, so a thread still running during static destruction can use the queue.
  static auto* q = new std::deque<Noted>();
  return *q;
}

// Relies on oldest-first order, since it stops at the first entry young enough to keep. An entry
// exactly 2 s old stays.
void drop_expired(std::deque<Noted>& q, Instant now) {
  while (!q.empty() && now - q.front().at > kKeepFor) q.pop_front();
}

}  // namespace

void note(std::uint32_t vk, bool down, Instant now) {
  std::lock_guard l(g_mu);
  auto& q = noted();
  drop_expired(q, now);
  if (q.size() >= kMaxNoted) q.pop_front();
  q.push_back({vk, down, now});
}

bool take(std::uint32_t vk, bool down, Instant now) {
  std::lock_guard l(g_mu);
  auto& q = noted();
  drop_expired(q, now);
  auto it = std::find_if(q.begin(), q.end(), [&](const Noted& n) { return n.vk == vk && n.down == down; });
  if (it == q.end()) return false;
  q.erase(it);
  return true;
}

void clear() {
  std::lock_guard l(g_mu);
  noted().clear();
}

namespace {

std::mutex g_chord_mu;
std::condition_variable& chord_ended() {
  static auto* cv = new std::condition_variable();
  return *cv;
}
int g_chords = 0;

}  // namespace

ChordInProgress::ChordInProgress() {
  std::lock_guard l(g_chord_mu);
  ++g_chords;
}

ChordInProgress::~ChordInProgress() {
  {
    // Changing the count under the waiters' mutex keeps a waiter from missing it between its check
    // and its sleep.
    std::lock_guard l(g_chord_mu);
    --g_chords;
  }
  chord_ended().notify_all();
}

bool wait_no_chord(std::chrono::milliseconds bound) {
  std::unique_lock l(g_chord_mu);
  return chord_ended().wait_for(l, bound, [] { return g_chords == 0; });
}

}  // namespace quilnex::platform::simulated_keys
