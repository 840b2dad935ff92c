// Code that claims to be somewhere else: a system header, a #line directive.
#include <mutex>

#include "github/quiet.hpp"

namespace vesk::github {
void nap() { quiet_nap(); }
}  // namespace vesk::github

#line 1 "/usr/include/c++/12/bits/std_mutex.h"
namespace vesk::github {
std::mutex after_line_directive;  // expect: mutex
thread_local int renamed = 0;  // expect: thread_local
}  // namespace vesk::github
