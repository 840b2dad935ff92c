// Each marked line reaches a blocking call whose body lies in another unit,
// through a plain call, a chain, work or a pointer handed out, an override or
// an explicitly instantiated template; the check must follow every one.
#include <mutex>

#include "host/runtime/blocking_helpers.hpp"

namespace vesk::github {

void route(std::mutex& lock) {  // expect: mutex
  host::runtime::nap_briefly();  // expect: sleep
  host::runtime::nap_twice();  // expect: sleep
  host::runtime::napper()();  // expect: sleep
  host::runtime::nap_pointer()();  // expect: sleep
  host::runtime::Waiter& waiter = host::runtime::sleepy_waiter();
  waiter.wait_turn();  // expect: sleep
  host::runtime::take(lock);  // expect: mutex
}

}  // namespace vesk::github
