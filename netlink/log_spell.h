// What another local party can make happen as often as it likes (datagrams
// that are not the filter's, replies it will not read), logged at a bounded
// rate: the first of a spell at once, then at most one line per interval,
// with the count of that interval, until an interval passes without one
// (the spell ends, and the next one is logged at once again). The owner
// serialises the calls.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace zor::netlink {

class LogSpell {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogSpell(Clock::duration interval) : interval_(interval) {}

  // What due() hands over: the count of an interval that has ended, and the
  // seconds it lasted (rounded, at least 1).
  struct Due {
    uint64_t count = 0;
    long long seconds = 0;
  };

  // Counts n at `now`: true when the first of them is the first of a spell
  // (log it now; the others are counted).
  bool count(Clock::time_point now, uint64_t n = 1) {
    if (!active_) {
      active_ = true;
      start_ = now;
      pending_ = n - 1;
      return true;
    }
    pending_ += n;
    return false;
  }
  // The count of the interval that has ended by `now`, to be logged now
  // (count 0: nothing to log). Call it before count(), and whenever
  // next_due() has come; `ending`: the owner stops, what was counted so far
  // is handed over whenever the interval would end, and the spell ends.
  Due due(Clock::time_point now, bool ending = false) {
    if (!active_ || (!ending && now - start_ < interval_)) return {};
    const Due d{pending_, std::max<long long>(1, std::chrono::round<std::chrono::seconds>(now - start_).count())};
    active_ = !ending && pending_ != 0;
    start_ = now;
    pending_ = 0;
    return d;
  }
  // When due() may next have something to hand over (never: max()).
  Clock::time_point next_due() const { return active_ ? start_ + interval_ : Clock::time_point::max(); }

 private:
  Clock::duration interval_;
  bool active_ = false;
  Clock::time_point start_{};
  uint64_t pending_ = 0;
};

}  // namespace zor::netlink
