#pragma once
// How long the server's connections wait for a request before they count as
// long idle (and make room for others as such), set for one test, so that
// what the test shows holds however slow the machine.

#include "web/connection_roster.hpp"

#include <chrono>

namespace vesk::testing {

class LongIdleAfter {
 public:
  explicit LongIdleAfter(std::chrono::steady_clock::duration after)
      : usual_(web::http_transport::long_idle_after.exchange(after.count())) {}
  ~LongIdleAfter() { web::http_transport::long_idle_after = usual_; }
  LongIdleAfter(const LongIdleAfter&) = delete;
  LongIdleAfter& operator=(const LongIdleAfter&) = delete;

 private:
  std::chrono::steady_clock::rep usual_;
};

}  // namespace vesk::testing
