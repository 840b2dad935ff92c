#include "host/crypto/encryption_manager.hpp"

#include "host/crypto/base64.hpp"
#include "host/crypto/random.hpp"
#include "host/crypto/secret_key.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

namespace vesk::host::crypto {
namespace {

constexpr std::string_view kPrefix = "v1:";
// Binds the version into the tag, so a v1 body cannot be passed off as another version.
constexpr std::string_view kAssociatedData = "vesk-v1";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Looked up once: the cipher named by EVP_aes_256_gcm() is fetched from the provider's
// tables again at every initialisation, a lock and a search per stored credential read.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) throw std::runtime_error("the AES-256-GCM cipher is not available");
  return cipher;
}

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

SecretKeySpec EncryptionManager::key_spec() { return {"VESK_ENCRYPTION_KEY", "encryption.key", kKeySize, false}; }

EncryptionManager EncryptionManager::from_settings(const ConfigService& config) {
  return EncryptionManager(load_secret_key(config, key_spec()));
}

std::string EncryptionManager::encrypt(std::string_view plaintext) const {
  if (plaintext.size() > std::size_t(INT_MAX) - 64) throw std::invalid_argument("value too large to encrypt");
  const std::string nonce = random_bytes(kNonceSize);
  std::string body(kNonceSize + plaintext.size() + kTagSize, '\0');
  body.replace(0, kNonceSize, nonce);

  auto ctx = new_ctx();
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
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
  const std::string_view encoded = text.substr(kPrefix.size());
  // The nonce's 12 bytes are the text's first 16 characters, a whole number of base64
  // groups, so it decodes on its own and the rest (ciphertext and tag) straight into the
  // buffer that is answered: the ciphertext is decrypted where it lies.
  constexpr std::size_t kNonceText = kNonceSize / 3 * 4;
  std::string nonce;
  std::string plain;
  try {
    if (encoded.size() < kNonceText) {
      (void)base64url_decode(encoded);
      throw DecryptionError("encrypted value is truncated");
    }
    nonce = base64url_decode(encoded.substr(0, kNonceText));
    plain = base64url_decode(encoded.substr(kNonceText));
  } catch (const DecodeError&) {
    throw DecryptionError("encrypted value is damaged");
  }
  // Padding is read at the end of any text decoded alone: inside the nonce's
  // characters it would give a shorter nonce, which the cipher reads past.
  if (nonce.size() != kNonceSize) throw DecryptionError("encrypted value is damaged");
  if (plain.size() < kTagSize) throw DecryptionError("encrypted value is truncated");
  const std::size_t cipher_size = plain.size() - kTagSize;
  if (cipher_size > std::size_t(INT_MAX)) throw DecryptionError("encrypted value is too large");
  unsigned char tag[kTagSize];
  std::memcpy(tag, plain.data() + cipher_size, kTagSize);

  auto ctx = new_ctx();
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key_), bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(kAssociatedData), int(kAssociatedData.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(plain), int(cipher_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) == 1;
  int tail = 0;
  // The tag check happens in Final: until then `plain` is unauthenticated and must not escape.
  if (!ok || EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &tail) != 1) {
    throw DecryptionError("encrypted value was altered or made with another key");
  }
  plain.resize(cipher_size);
  return plain;
}

}  // namespace vesk::host::crypto
