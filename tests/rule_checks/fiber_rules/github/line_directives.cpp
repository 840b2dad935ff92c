// A #line directive or a line marker naming a file that does not exist: the check cannot say
// which code follows it, and says so at the directive rather than failing. The code after it is
// still read where it really sits.
#include <mutex>

namespace vesk::github {
std::mutex before_the_directive;  // expect: mutex
#line 40 "github/not_written.cpp"  // expect: unreadable
std::mutex after_the_directive;  // expect: mutex
}  // namespace vesk::github
