#include "host/crypto/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace vesk::host::crypto {
namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    throw std::runtime_error("digest computation failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

// SHA-256, looked up once for the process: EVP_sha256() is looked up by name
// again at every use.
const EVP_MD* sha256_md() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string sha256(std::string_view data) { return digest(sha256_md(), data); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }
std::string sha512_hex(std::string_view data) { return to_hex(digest(EVP_sha512(), data)); }

// HMAC (RFC 2104) over SHA-256 with the digest looked up once for the process. OpenSSL's
// one-call HMAC looks up the MAC and the digest by name on every call, under the
// provider store's lock: about 20 000 instructions per call, most of a keyed request's
// cost of checking its client key and its user's token.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  const EVP_MD* const sha = sha256_md();
  constexpr std::size_t kBlock = 64;
  unsigned char padded[kBlock] = {};
  if (key.size() > kBlock) {
    const std::string hashed = sha256(key);
    std::copy(hashed.begin(), hashed.end(), padded);
  } else {
    std::copy(key.begin(), key.end(), padded);
  }
  unsigned char inner_pad[kBlock];
  unsigned char outer_pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner_pad[i] = static_cast<unsigned char>(padded[i] ^ 0x36);
    outer_pad[i] = static_cast<unsigned char>(padded[i] ^ 0x5c);
  }
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int inner_len = 0;
  unsigned int len = 0;
  const bool done =
      context && EVP_DigestInit_ex(context.get(), sha, nullptr) == 1 &&
      EVP_DigestUpdate(context.get(), inner_pad, kBlock) == 1 &&
      EVP_DigestUpdate(context.get(), data.data(), data.size()) == 1 &&
      EVP_DigestFinal_ex(context.get(), inner, &inner_len) == 1 &&
      EVP_DigestInit_ex(context.get(), sha, nullptr) == 1 &&
      EVP_DigestUpdate(context.get(), outer_pad, kBlock) == 1 &&
      EVP_DigestUpdate(context.get(), inner, inner_len) == 1 && EVP_DigestFinal_ex(context.get(), out, &len) == 1;
  // The key's material goes from the stack whether or not the digest worked.
  OPENSSL_cleanse(padded, sizeof(padded));
  OPENSSL_cleanse(inner_pad, sizeof(inner_pad));
  OPENSSL_cleanse(outer_pad, sizeof(outer_pad));
  if (!done) throw std::runtime_error("HMAC computation failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vesk::host::crypto
