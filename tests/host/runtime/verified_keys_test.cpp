// The keys a check verified lately: what was verified is known, nothing else
// is, and the table keeps the keys in use while others come and go.

#include "host/runtime/verified_keys.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::host::runtime {
namespace {

std::string key(std::string_view test, std::size_t i) { return "vsk_" + std::string(test) + std::to_string(i); }

TEST(VerifiedKeys, AKeyVerifiedIsKnownAndNoOtherNameIs) {
  remember_verified_key("vsk_known.secret");
  EXPECT_TRUE(verified_lately("vsk_known.secret"));
  for (const char* other : {"vsk_known.secreT", "vsk_known.secret ", "vsk_known", "vsk_never.verified", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(verified_lately(other));
  }
}

// Many more keys than it holds come through once each: what it keeps is
// bounded, and a key verified again and again all the while stays.
TEST(VerifiedKeys, KeysInUseStayWhileManyMoreComeAndGo) {
  remember_verified_key("vsk_busy.secret");
  constexpr std::size_t kPassing = 4 * kRememberedKeys;
  for (std::size_t i = 0; i < kPassing; ++i) {
    remember_verified_key(key("passing", i));
    if (i % 64 == 0) remember_verified_key("vsk_busy.secret");
  }
  EXPECT_TRUE(verified_lately("vsk_busy.secret"));
  std::size_t known = 0;
  for (std::size_t i = 0; i < kPassing; ++i) known += verified_lately(key("passing", i)) ? 1 : 0;
  EXPECT_LE(known, kRememberedKeys);
  // The first to pass were forgotten; most of the last are kept.
  std::size_t first = 0;
  std::size_t last = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    first += verified_lately(key("passing", i)) ? 1 : 0;
    last += verified_lately(key("passing", kPassing - 1 - i)) ? 1 : 0;
  }
  EXPECT_EQ(first, 0U);
  EXPECT_GE(last, 240U);
}

}  // namespace
}  // namespace vesk::host::runtime
