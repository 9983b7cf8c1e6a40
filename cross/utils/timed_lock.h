#pragma once
// A lock whose taker may give up at a deadline: a flag under a mutex, and a
// condition variable for those who wait. std::timed_mutex does the same, but
// its wait on the steady clock (pthread_mutex_clocklock) is one that the
// toolchain's ThreadSanitizer does not see, so a lock taken that way looks
// unheld to it; these waits it sees. Usable with std::lock_guard and
// std::unique_lock (with a deadline too).
#include <chrono>
#include <condition_variable>
#include <mutex>

class TimedLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(m_);
    free_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  // False when the lock is still held at the deadline.
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> guard(m_);
    if (!free_.wait_until(guard, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(m_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable free_;
  bool held_ = false;
};
