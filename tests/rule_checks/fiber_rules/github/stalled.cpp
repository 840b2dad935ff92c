// A unit whose read never ends is stopped and reported unread, never waited for.  // expect: unreadable
// Its header is a FIFO nobody writes (made by the configure): clang waits in its open using no CPU.
// borrowed flags: -I{build}/rule_checks/fiber_rules_fifo
#include "never_written.hpp"

namespace vesk::github {
void never_read() {}
}  // namespace vesk::github
