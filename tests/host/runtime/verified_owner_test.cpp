#include "host/runtime/verified_owner.hpp"

#include "host/runtime/memory_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vesk::host::runtime {
namespace {

// What a request's answer is held against after its checks ran in turn: the
// last one, except that a check of the key alone never takes back the user a
// check of the same key verified before.
TEST(VerifiedOwnerTest, HoldsTheMostTheChecksVerifiedOfOneKey) {
  const MemoryOwner key = MemoryBudget::owner_of("key", "");
  const MemoryOwner user = MemoryBudget::owner_of("key", "user");
  const MemoryOwner other_user = MemoryBudget::owner_of("key", "other user");
  const MemoryOwner other_key = MemoryBudget::owner_of("other key", "");
  struct Case {
    const char* name;
    std::vector<MemoryOwner> verified;
    std::optional<MemoryOwner> held;
  };
  const Case cases[] = {
      {"nothing verified", {}, std::nullopt},
      {"a key", {key}, key},
      {"a key, then its user", {key, user}, user},
      {"a user, then its key alone again", {user, key}, user},
      {"a user, then another user of the key", {user, other_user}, other_user},
      {"a user, then another key", {user, other_key}, other_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerifiedOwner owner;
    for (const MemoryOwner verified : c.verified) owner.verified(verified);
    EXPECT_EQ(owner.owner(), c.held);
  }
}

}  // namespace
}  // namespace vesk::host::runtime
