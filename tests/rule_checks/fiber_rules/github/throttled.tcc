// The body of throttled.hpp's template: code like any other of ours, whatever its name ends in.
#include <chrono>
#include <thread>
namespace vesk::github {
template <class Item>
void throttled(const Item&) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));  // expect: sleep
}
}  // namespace vesk::github
