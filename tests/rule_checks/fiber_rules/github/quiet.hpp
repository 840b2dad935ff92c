#pragma once
// A header of ours marked as a system header is still ours.
#pragma GCC system_header
#include <mutex>
#include <thread>

namespace vesk::github {
inline std::mutex quiet_lock;  // expect: mutex
inline void quiet_nap() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }  // expect: sleep
}  // namespace vesk::github
