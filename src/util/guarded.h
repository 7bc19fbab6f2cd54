// A value behind a mutex that refuses to be used after a holder failed.
//
// std::mutex has no notion of a holder that failed half-way; a value left half-changed by
// an exception must not be used again, so a lock released while an exception unwinds marks
// the value broken, and the next attempt to take it ends the process.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quilnex::util {

// Writes the message to standard error and ends the process, after the hook set by
// set_fatal_hook (the log's flush) has run.
[[noreturn]] void fatal(std::string_view message);
void set_fatal_hook(void (*hook)());

template <class T>
class Guarded {
 public:
  // The name is copied: a caller may build it at run time and let it go.
  template <class... A>
  explicit Guarded(std::string_view name, A&&... args)
      : name_(name), value_(std::forward<A>(args)...) {}

  class Lock {
   public:
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner)
        : owner_(owner), lock_(owner->mu_), exceptions_(std::uncaught_exceptions()) {
      if (owner_->broken_) {
        fatal("lock of " + owner_->name_ + " taken after a holder failed");
      }
    }
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Lock lock() { return Lock(this); }

 private:
  std::string name_;
  std::mutex mu_;
  T value_;
  bool broken_ = false;
};

}  // namespace quilnex::util
