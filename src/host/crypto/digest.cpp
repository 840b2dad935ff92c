// The plain SHA-256 calls are deprecated in OpenSSL 3 in favour of EVP, which
// cannot copy a started digest without allocating: HMAC below needs exactly that.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "host/crypto/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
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

void write_hex(std::string_view bytes, char* out) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 15];
  }
}

std::string to_hex(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  write_hex(bytes, out.data());
  return out;
}

std::string sha256(std::string_view data) { return digest(sha256_md(), data); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }
std::string sha512_hex(std::string_view data) { return to_hex(digest(EVP_sha512(), data)); }

// HMAC (RFC 2104) over SHA-256. OpenSSL's one-call HMAC looks up the MAC and the
// digest by name on every call, under the provider store's lock, and an EVP digest
// context allocates its state on every start: most of a keyed request's cost of
// checking its client key and its user's token. The plain SHA-256 calls keep their
// state in a struct that is copied, so a key's padded states are absorbed once.
HmacSha256::HmacSha256(std::string_view key) {
  static_assert(sizeof(State) == sizeof(SHA256_CTX) && alignof(SHA256_CTX) <= alignof(State));
  constexpr std::size_t kBlock = SHA256_CBLOCK;
  unsigned char padded[kBlock] = {};
  if (key.size() > kBlock) {
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), padded);
  } else {
    std::copy(key.begin(), key.end(), padded);
  }
  unsigned char pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<unsigned char>(padded[i] ^ 0x36);
  auto* inner = reinterpret_cast<SHA256_CTX*>(inner_.bytes);
  SHA256_Init(inner);
  SHA256_Update(inner, pad, kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<unsigned char>(padded[i] ^ 0x5c);
  auto* outer = reinterpret_cast<SHA256_CTX*>(outer_.bytes);
  SHA256_Init(outer);
  SHA256_Update(outer, pad, kBlock);
  // The key's material goes from the stack.
  OPENSSL_cleanse(padded, sizeof(padded));
  OPENSSL_cleanse(pad, sizeof(pad));
}

HmacSha256::~HmacSha256() {
  OPENSSL_cleanse(inner_.bytes, sizeof(inner_.bytes));
  OPENSSL_cleanse(outer_.bytes, sizeof(outer_.bytes));
}

HmacSha256::Mac HmacSha256::mac(std::string_view prefix, std::string_view data) const {
  SHA256_CTX context;
  std::memcpy(&context, inner_.bytes, sizeof(context));
  SHA256_Update(&context, prefix.data(), prefix.size());
  SHA256_Update(&context, data.data(), data.size());
  Mac inner;
  SHA256_Final(inner.data(), &context);
  std::memcpy(&context, outer_.bytes, sizeof(context));
  SHA256_Update(&context, inner.data(), inner.size());
  Mac out;
  SHA256_Final(out.data(), &context);
  OPENSSL_cleanse(&context, sizeof(context));
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  const HmacSha256::Mac mac = HmacSha256(key).mac(data);
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vesk::host::crypto
