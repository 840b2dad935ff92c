// A unit clang cannot read is named and fails the check, never passed over as clean.
#include <mutex>

#include "github/not_written_yet.hpp"  // expect: unreadable

namespace vesk::github {
std::mutex unseen;  // matched or not, the unit is reported as unread
}  // namespace vesk::github
