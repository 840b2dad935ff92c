#pragma once
// A caller that hangs up while its call is under way: the call runs on a
// fiber, in a context whose requester is gone once hang_up() is called.
//
//   fakes::CallerWhoHangsUp caller([&] { (void)service.get_user_info(); });
//   ...wait until the call reached the fake...
//   caller.hang_up();

#include "host/runtime/executor.hpp"
#include "host/runtime/work_context.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

namespace vesk::fakes {

class CallerWhoHangsUp {
 public:
  explicit CallerWhoHangsUp(std::function<void()> call)
      : call_(executor_.submit([this, call = std::move(call)] {
          const host::runtime::ContextScope scope(host::runtime::WorkContext{
              std::make_shared<host::runtime::Requester>([this] { return gone_.load(); })});
          try {
            call();
          } catch (const std::exception&) {
            // The caller is gone: what it is answered does not matter.
          }
        })) {}
  ~CallerWhoHangsUp() { finish(); }
  CallerWhoHangsUp(const CallerWhoHangsUp&) = delete;
  CallerWhoHangsUp& operator=(const CallerWhoHangsUp&) = delete;

  // Hangs up and waits long enough for a transfer that watches its caller
  // (every 100 ms) to see it.
  void hang_up() {
    gone_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Waits until the call has returned.
  void finish() {
    if (call_.valid()) call_.get();
  }

 private:
  std::atomic<bool> gone_{false};
  host::runtime::Executor executor_{2};
  host::runtime::Future<void> call_;
};

}  // namespace vesk::fakes
