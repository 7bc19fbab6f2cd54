// The open history database and the rows that wait for another program's lock on it.
#include "history/history.h"

#include "history/internal.h"
#include "logging/logging.h"

namespace quilnex::history {

using detail::kTarget;
using detail::try_insert;
using util::ErrorKind;

HistoryDb::HistoryDb(std::string_view name, sql::Db writer, std::optional<sql::Db> reader)
    : writer_(name, std::move(writer)) {
  if (reader) reader_.emplace("history_reader", std::move(*reader));
}

HistoryDb::~HistoryDb() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (!waiting_.empty()) {
    logging::error(kTarget, "Failed to save history: {} entries waited for the locked database when it was closed",
                   waiting_.size());
  }
}

void HistoryDb::set_timing(const util::Clock& clock, util::Sleeper& sleeper) {
  std::lock_guard l(mu_);
  clock_ = &clock;
  quit_sleeper_ = &sleeper;
}

void HistoryDb::log_lost(std::size_t rows) {
  logging::error(kTarget, "Failed to save history: {} entries still waiting for the locked database are lost at quit",
                 rows);
}

void store_history(HistoryDb& db, HistoryRow row, StoredFn done) {
  {
    std::unique_lock l(db.mu_);
    if (db.waiting_.empty()) {
      // The row takes its place in the order before its first try: a row made while this
      // try waits for another program's lock waits behind it.
      db.waiting_.push_back({std::move(row), std::move(done), db.clock_->steady_now(), false, std::nullopt, true});
      HistoryDb::Waiting& mine = db.waiting_.front();
      l.unlock();
      auto r = try_insert(db, mine.row);
      l.lock();
      mine.first_try = false;
      if (r || !r.error().is(ErrorKind::Busy)) {
        db.answer_first(l, std::move(r));
        l.unlock();
        db.cv_.notify_all();
        return;
      }
      logging::warn(kTarget, "History database is locked by another connection; the entry waits: {}", r.error());
      mine.found_locked = true;
    } else if (db.finished_) {
      // Quitting: nobody is left to try it again.
      db.log_lost(1);
      return;
    } else {
      db.waiting_.push_back({std::move(row), std::move(done), db.clock_->steady_now(), false, std::nullopt});
    }
    if (db.finished_) {
      // Quitting: nobody is left to try it again.
      db.waiting_.pop_front();
      db.log_lost(1);
      l.unlock();
      db.cv_.notify_all();
      return;
    }
    // While the quit's last try runs (stopping_), that try takes the row.
    if (!db.stopping_ && !db.worker_.joinable()) db.worker_ = std::thread([&db] { db.retry_loop(); });
  }
  db.cv_.notify_all();
}

// Tries the waiting rows in order: a row handed over by store_history_behind at once, and
// a row that found the database locked again after each pause, until it is stored, fails
// otherwise or has waited kBusyRetryBound.
void HistoryDb::retry_loop() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stopping_ || (!waiting_.empty() && !waiting_.front().first_try); });
    if (stopping_) return;
    if (waiting_.front().found_locked && cv_.wait_for(l, kBusyRetryPause, [&] { return stopping_; })) return;
    Waiting& first = waiting_.front();
    const util::Clock& clock = *clock_;
    l.unlock();
    auto r = try_insert(*this, first.row);
    const bool busy = !r && r.error().is(ErrorKind::Busy);
    const bool gave_up = busy && clock.steady_now() - first.since >= kBusyRetryBound;
    l.lock();
    if (busy && !first.found_locked) {
      logging::warn(kTarget, "History database is locked by another connection; the entry waits: {}", r.error());
    }
    if (!busy || gave_up) {
      answer_first(l, std::move(r));
    } else {
      note_locked();
    }
  }
}

void HistoryDb::note_locked() {
  for (Waiting& w : waiting_) {
    w.found_locked = true;
    if (w.settled) {
      w.settled->set_value();
      w.settled.reset();
    }
  }
}

void HistoryDb::answer_first(std::unique_lock<std::mutex>& l, util::Result<HistoryEntry> outcome) {
  Waiting w = std::move(waiting_.front());
  waiting_.pop_front();
  l.unlock();
  w.done(std::move(outcome));
  if (w.settled) w.settled->set_value();
  l.lock();
}

std::future<void> store_history_behind(HistoryDb& db, HistoryRow row, StoredFn done) {
  std::promise<void> settled;
  std::future<void> answer = settled.get_future();
  {
    std::unique_lock l(db.mu_);
    if (db.finished_) {
      // Quitting: no worker is left; the row is tried now.
      l.unlock();
      store_history(db, std::move(row), std::move(done));
      settled.set_value();
      return answer;
    }
    db.waiting_.push_back({std::move(row), std::move(done), db.clock_->steady_now(), false, std::move(settled)});
    if (!db.worker_.joinable()) db.worker_ = std::thread([&db] { db.retry_loop(); });
  }
  db.cv_.notify_all();
  return answer;
}

std::size_t HistoryDb::finish_waiting(std::chrono::milliseconds grace) {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();

  std::unique_lock l(mu_);
  const util::Clock& clock = *clock_;
  util::Sleeper& sleeper = *quit_sleeper_;
  const auto until = clock.steady_now() + grace;
  while (!waiting_.empty()) {
    // A first try under way on another thread ends on its own.
    cv_.wait(l, [&] { return waiting_.empty() || !waiting_.front().first_try; });
    if (waiting_.empty()) break;
    // Only this thread takes rows out now; others may still add theirs behind.
    Waiting& first = waiting_.front();
    l.unlock();
    auto r = try_insert(*this, first.row);
    const bool busy = !r && r.error().is(ErrorKind::Busy);
    if (busy && clock.steady_now() >= until) {
      l.lock();
      break;
    }
    if (busy) sleeper.sleep_for(kQuitRetryPause);
    l.lock();
    if (busy) {
      note_locked();
    } else {
      answer_first(l, std::move(r));
    }
  }
  const std::size_t lost = waiting_.size();
  waiting_.clear();
  finished_ = true;
  l.unlock();
  if (lost > 0) log_lost(lost);
  return lost;
}

}  // namespace quilnex::history
