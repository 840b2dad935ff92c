#include "host/crypto/base64.hpp"
#include "host/crypto/digest.hpp"
#include "host/crypto/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace vesk::host::crypto {
namespace {

TEST(Base64Test, KnownVectorsInBothAlphabets) {
  struct Case {
    const char* bytes;
    const char* standard;
    const char* url_unpadded;
  };
  // RFC 4648 vectors, plus bytes that differ between the alphabets.
  const Case kCases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64_decode(c.standard), c.bytes);
    EXPECT_EQ(base64url_encode(c.bytes), c.url_unpadded);
    EXPECT_EQ(base64url_decode(c.url_unpadded), c.bytes);
    // Padded url text is the standard text in the url alphabet, and decodes as well.
    std::string url_padded = c.standard;
    std::replace(url_padded.begin(), url_padded.end(), '+', '-');
    std::replace(url_padded.begin(), url_padded.end(), '/', '_');
    EXPECT_EQ(base64url_encode(c.bytes, true), url_padded);
    EXPECT_EQ(base64url_decode(base64url_encode(c.bytes, true)), c.bytes);
  }
  const std::string all_bytes = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += char(i);
    return s;
  }();
  EXPECT_EQ(base64_decode(base64_encode(all_bytes)), all_bytes);
  EXPECT_EQ(base64url_decode(base64url_encode(all_bytes)), all_bytes);
}

TEST(Base64Test, RejectsMalformedText) {
  const char* const kBad[] = {
      "Z",         // a lone character carries no whole byte
      "Zg=",       // padding that does not complete the group
      "Zg===",     // too much padding
      "=Zg=",      // padding first
      "Zg==Zg==",  // padding in the middle
      "Zh==",      // non-zero leftover bits
      "Zm9v!",     // outside the alphabet
      "Zm!vZm9v",  // outside the alphabet, in a whole group
      "Zm9vZm\xc3\xa9",  // a byte beyond ASCII
      "Zm 9v",     // white space is not skipped
      "-_8=",      // url characters in the standard alphabet
  };
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    EXPECT_THROW((void)base64_decode(text), DecodeError);
  }
  EXPECT_THROW((void)base64url_decode("+/8"), DecodeError);
}

TEST(DigestTest, KnownAnswers) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha512_hex("abc"),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  // RFC 4231, test cases 1, 2 and 6: a key shorter than a block, and one longer
  // (hashed first).
  struct Case {
    std::string key, data, hex;
  };
  const Case kHmacCases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  const auto hex = [](const HmacSha256::Mac& mac) {
    return to_hex(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  };
  for (const Case& c : kHmacCases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(to_hex(hmac_sha256(c.key, c.data)), c.hex);
    // A key taken in once signs every message as the one-call form does, however
    // the message is split, and a copy of it signs alike.
    const HmacSha256 keyed(c.key);
    for (std::size_t split = 0; split <= c.data.size(); ++split) {
      EXPECT_EQ(hex(keyed.mac(std::string_view(c.data).substr(0, split), std::string_view(c.data).substr(split))),
                c.hex);
    }
    const HmacSha256 copy = keyed;
    EXPECT_EQ(hex(copy.mac(c.data)), c.hex);
    EXPECT_EQ(hex(keyed.mac(c.data)), c.hex);
  }
  EXPECT_EQ(hmac_sha256("", "x").size(), 32u);
  // Messages across several blocks, and a key of exactly one block (kept, not hashed).
  const std::string block_key(64, 'k');
  const std::string long_data(1000, 'd');
  EXPECT_EQ(to_hex(hmac_sha256(block_key, long_data)),
            "608065deeb3cf092050c79f242f422eb8ec0489f85419c8be0c2a7350e7c3aa5");
}

TEST(DigestTest, ConstantTimeEquals) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case kCases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"secret", "secrets", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal);
  }
}

TEST(RandomTest, TokensAreUrlSafeOfTheExpectedLengthAndDistinct) {
  EXPECT_EQ(random_token(64).size(), 86u);
  EXPECT_EQ(random_token(16).size(), 22u);
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string t = random_token(16);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(33).size(), 33u);
}

TEST(RandomTest, UuidsHaveTheVersion4Form) {
  const std::string id = random_uuid();
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(random_uuid(), id);
}

}  // namespace
}  // namespace vesk::host::crypto
