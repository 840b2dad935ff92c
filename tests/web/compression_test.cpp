// An answer compressed in pieces: whatever its length against the pieces it
// is fed in, it decodes to what was given, and a large one shares its carrier
// while it is compressed.

#include "host/runtime/queued_meanwhile.hpp"
#include "host/runtime/requester_scope.hpp"
#include "web/content_coding.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <random>
#include <string>

namespace vesk::web {
namespace {

// Text that compresses as answers do (repeated keys, varied values).
std::string answer_like(std::size_t bytes) {
  std::mt19937 random(7);
  std::string text;
  text.reserve(bytes + 64);
  while (text.size() < bytes) {
    text += R"({"id":)" + std::to_string(random()) + R"(,"name":"item-)" + std::to_string(random() % 1000) + R"("},)";
  }
  text.resize(bytes);
  return text;
}

std::string decoded(const std::string& packed) {
  std::string out;
  EXPECT_EQ(inflate_body("gzip", packed, std::numeric_limits<std::size_t>::max(), out), InflateResult::ok);
  return out;
}

TEST(CompressionTest, AnAnswerOfAnyLengthDecodesToItself) {
  constexpr std::size_t kPiece = 16 * 1024;
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece,
                                  std::size_t{1} << 20}) {
    SCOPED_TRACE(bytes);
    const std::string text = answer_like(bytes);
    const std::string packed = gzip_compress(text);
    ASSERT_FALSE(packed.empty());
    EXPECT_EQ(decoded(packed), text);
    // The same for an answer sent after a head of its own.
    const GzipTail tail(text);
    EXPECT_EQ(decoded(tail.gzip_after(R"({"head":)")), R"({"head":)" + text);
  }
}

TEST(CompressionTest, ALargeAnswerSharesItsCarrierWhileItIsCompressed) {
  const std::string text = answer_like(std::size_t{16} << 20);
  std::string packed;
  EXPECT_TRUE(vesk::testing::queued_work_ran_meanwhile([&] { packed = gzip_compress(text); }));
  EXPECT_EQ(decoded(packed), text);
}

// An answer is owed once its route ran: it is compressed whole, also for a
// requester that hung up or ran out of time meanwhile.
TEST(CompressionTest, AnAnswerIsCompressedWholeForARequesterThatIsGone) {
  const std::string text = answer_like(std::size_t{16} << 20);
  std::string packed;
  EXPECT_NO_THROW(vesk::testing::queued_work_ran_meanwhile([&] {
    const host::runtime::RequesterScope gone(std::make_shared<host::runtime::Requester>([] { return true; }));
    packed = gzip_compress(text);
  }));
  EXPECT_EQ(decoded(packed), text);
}

}  // namespace
}  // namespace vesk::web
