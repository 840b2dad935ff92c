// Each marked line blocks through a call nobody wrote as one: an object's constructor or
// destructor, a conversion, a lock holder's lock(), code kept in a variable or a member, a
// method named through a pointer to it, a static's initializer. The check must follow every one.
#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "host/runtime/blocking.hpp"
#include "host/runtime/blocking_helpers.hpp"
#include "host/runtime/blocking_objects.hpp"

namespace vesk::github {

void objects() {
  host::runtime::SlowStart started;  // expect: sleep
  host::runtime::Flusher flushed_at_scope_end;  // expect: sleep
  int count = host::runtime::LazyCount{};  // expect: sleep
  std::lock_guard guard(host::runtime::shared_gate());  // expect: mutex
  std::scoped_lock both(host::runtime::shared_gate());  // expect: mutex
  (void)count;
}

void kept_code() {
  host::runtime::nap_ops.nap();  // expect: sleep
  host::runtime::stored_nap();  // expect: sleep
}

void member_code(host::runtime::Pacer& pacer) {
  pacer.pace();  // expect: sleep
}

void method_pointers(std::thread& worker, std::future<int>& one, std::shared_future<int>& many,
                     boost::asio::io_context& io) {
  (worker.*&std::thread::join)();  // expect: wait
  std::invoke(&std::future<int>::get, one);  // expect: wait
  std::mem_fn(&std::shared_future<int>::wait)(many);  // expect: wait
  std::size_t (boost::asio::io_context::*run)() = &boost::asio::io_context::run;  // expect: asio
  (io.*run)();
}

// Only a lane's lambda's body runs on the lane; its captures, and a lambda called on the spot in
// the lane call's arguments, run on the caller.
struct Constant {
  int value;
  int operator()() const { return value; }
};
int lane_arguments() {
  int on_lane = host::runtime::run_blocking([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
  });
  int captured = host::runtime::run_blocking([answer = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // expect: sleep
    return 1;
  }()] { return answer; });
  int given = host::runtime::run_blocking(Constant{[] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // expect: sleep
    return 1;
  }()});
  return on_lane + captured + given;
}

// A function-local static's guard holds every other caller while its initializer waits for a
// lane, however many calls away that wait is.
int lane_once() { return host::runtime::answer_from_lane(); }
int kept_answer() {
  static const int answer = lane_once();  // expect: wait
  return answer;
}
const std::function<int()>& kept_job() {
  static const std::function<int()> job = [] { return lane_once(); };  // kept, not run under the guard
  return job;
}
int fine_answer() {
  const int answer = lane_once();  // no guard: waiting for a lane is what fibers do
  return answer;
}

}  // namespace vesk::github
