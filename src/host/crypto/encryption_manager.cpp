#include "host/crypto/encryption_manager.hpp"

#include "host/crypto/base64.hpp"
#include "host/crypto/random.hpp"
#include "host/crypto/secret_key.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace vesk::host::crypto {
namespace {

constexpr std::string_view kPrefix = "v1:";
// Binds the version into the tag, so a v1 body cannot be passed off as another version.
constexpr std::string_view kAssociatedData = "vesk-v1";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("cannot allocate a cipher context");
  return ctx;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

EncryptionManager::EncryptionManager(std::string key) : key_(std::move(key)) {
  if (key_.size() != kKeySize) throw std::invalid_argument("the encryption key must hold 32 bytes");
}

EncryptionManager EncryptionManager::from_settings(const ConfigService& config) {
  return EncryptionManager(load_secret_key(config, {"VESK_ENCRYPTION_KEY", "encryption.key", kKeySize, false}));
}

std::string EncryptionManager::encrypt(std::string_view plaintext) const {
  if (plaintext.size() > std::size_t(INT_MAX) - 64) throw std::invalid_argument("value too large to encrypt");
  const std::string nonce = random_bytes(kNonceSize);
  std::string body(kNonceSize + plaintext.size() + kTagSize, '\0');
  body.replace(0, kNonceSize, nonce);

  auto ctx = new_ctx();
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key_), bytes(nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(kAssociatedData), int(kAssociatedData.size())) == 1;
  unsigned char* out = bytes(body) + kNonceSize;
  ok = ok && EVP_EncryptUpdate(ctx.get(), out, &len, bytes(plaintext), int(plaintext.size())) == 1;
  int tail = 0;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), out + plaintext.size()) == 1;
  if (!ok) throw std::runtime_error("encryption failed");
  return std::string(kPrefix) + base64url_encode(body);
}

std::string EncryptionManager::decrypt(std::string_view text) const {
  if (text.substr(0, kPrefix.size()) != kPrefix) throw DecryptionError("not an encrypted value of a known version");
  std::string body;
  try {
    body = base64url_decode(text.substr(kPrefix.size()));
  } catch (const DecodeError&) {
    throw DecryptionError("encrypted value is damaged");
  }
  if (body.size() < kNonceSize + kTagSize) throw DecryptionError("encrypted value is truncated");

  const std::string_view all(body);
  const std::string_view nonce = all.substr(0, kNonceSize);
  const std::string_view cipher = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  std::string tag(all.substr(all.size() - kTagSize));
  std::string plain(cipher.size(), '\0');

  auto ctx = new_ctx();
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key_), bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(kAssociatedData), int(kAssociatedData.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(cipher), int(cipher.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) == 1;
  int tail = 0;
  // The tag check happens in Final: until then `plain` is unauthenticated and must not escape.
  if (!ok || EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &tail) != 1) {
    throw DecryptionError("encrypted value was altered or made with another key");
  }
  return plain;
}

}  // namespace vesk::host::crypto
