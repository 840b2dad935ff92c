// Kept outside the checked tree and linked in below it: refused there.  // expect: unreadable
#pragma once
#include <mutex>
namespace vesk::github {
inline std::mutex linked_in_lock;  // expect: mutex
}  // namespace vesk::github
