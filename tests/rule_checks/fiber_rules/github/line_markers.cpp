// A line marker, as a generator writes one, naming a file that does not exist: said at the
// marker; the code after it is still read where it really sits.
#include <mutex>

namespace vesk::github {
# 7 "nowhere/generated.y" 1  // expect: unreadable
std::mutex after_the_marker;  // expect: mutex
}  // namespace vesk::github
