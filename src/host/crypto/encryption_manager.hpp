#pragma once
// Encryption of credentials at rest (integration records, cached tokens):
// AES-256-GCM with a fresh random 96-bit nonce per value. The text form is
// "v1:" + base64url(nonce | ciphertext | tag), safe to store as UTF-8; the
// version prefix leaves room for a later cipher or key rotation.

#include "host/config_service.hpp"
#include "host/crypto/secret_key.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::host::crypto {

// The text was not made by this key: tampered, truncated, foreign or not an
// encrypted value at all. The message never holds the text itself.
class DecryptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EncryptionManager {
 public:
  static constexpr std::size_t kKeySize = 32;

  // `key` must hold exactly 32 bytes (std::invalid_argument otherwise).
  explicit EncryptionManager(std::string key);

  // The key from VESK_ENCRYPTION_KEY (base64 of 32 bytes), else in the embedded
  // mode the key file "encryption.key" of the data directory, generated on
  // first use. Throws KeyConfigError naming the setting when neither works.
  [[nodiscard]] static EncryptionManager from_settings(const ConfigService& config);
  // Where from_settings takes its key: the setting and the key file's name.
  [[nodiscard]] static SecretKeySpec key_spec();

  [[nodiscard]] std::string encrypt(std::string_view plaintext) const;
  // Throws DecryptionError for anything `encrypt` with this key did not make.
  [[nodiscard]] std::string decrypt(std::string_view text) const;

 private:
  std::string key_;
};

}  // namespace vesk::host::crypto
