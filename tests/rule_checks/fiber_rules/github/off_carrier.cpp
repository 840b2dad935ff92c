// A lambda written into a lane's call, or into the making of a thread of its own, runs off the
// carriers: what it blocks on is that thread's wait. Handed over any other way it is the caller's,
// and so is the join of the thread.
#include <chrono>
#include <functional>
#include <thread>

#include "host/runtime/blocking_helpers.hpp"
#include "host/store/database.hpp"

namespace vesk::github {

void store(host::store::Database& db, host::store::Connection& loose) {
  db.transaction([](host::store::Connection& c) { c.execute("UPDATE t SET a = 1"); });
  loose.execute("UPDATE t SET a = 1");  // expect: soci
}

void own_thread() {
  std::thread paced([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  paced.join();  // expect: wait
  host::runtime::start_napping_thread();
  std::function<void()> later = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };  // expect: sleep
  later();
}

}  // namespace vesk::github
