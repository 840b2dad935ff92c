#pragma once
// Server secrets (the encryption key, the token signing key) come from a
// setting; on a single machine, when the setting is absent, they are generated
// once into the data directory so a fresh install needs no set-up.

#include "host/config_service.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace vesk::host::crypto {

// A setting or key file holds something unusable. The message names the
// setting or file, never its value.
class KeyConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// VESK_DATA_DIR, default "./data": the embedded store and generated keys.
[[nodiscard]] std::filesystem::path data_directory(const ConfigService& config);

// Creates `dir` (and missing parents) when it does not exist; the directory
// itself is made 0700 whatever the umask, as it holds the store and keys.
// An existing directory keeps its mode: it may be one the operator chose to
// share. Throws std::filesystem::filesystem_error when it cannot be made.
void create_private_directory(const std::filesystem::path& dir);

// True when VESK_DATABASE_URL is set: several machines share the store, so a
// key generated on one machine could not be read on another.
[[nodiscard]] bool is_distributed(const ConfigService& config);

struct SecretKeySpec {
  std::string setting;     // e.g. "VESK_ENCRYPTION_KEY": base64 of the key bytes
  std::string file_name;   // file in the data directory used when the setting is unset
  std::size_t length = 32; // bytes of a generated key; also the only length accepted
                           // unless `allow_longer`
  bool allow_longer = false;
};

// The key bytes: the setting's value decoded, else (embedded mode only) the
// key file, created on first use. A bad setting, a damaged file, or a missing
// setting in distributed mode throws KeyConfigError naming the setting.
[[nodiscard]] std::string load_secret_key(const ConfigService& config, const SecretKeySpec& spec);

// A key as load_secret_key finds it, with the key file made for it by this
// very call, if any: a start refused once the key is known (it opens nothing
// stored) removes that file again, so no later start takes it for the key
// the store was written under.
struct LoadedSecretKey {
  std::string bytes;
  std::optional<std::filesystem::path> generated_file;
};
[[nodiscard]] LoadedSecretKey load_secret_key_noting_generation(const ConfigService& config,
                                                                const SecretKeySpec& spec);

// Where a key of `spec` comes from, as messages name it (never the key):
// the setting, or where it is unset the key file in VESK_DATA_DIR.
[[nodiscard]] std::string key_source_text(const SecretKeySpec& spec);

// The key as load_secret_key would find it, without ever making one: none
// only when the embedded mode's key file does not exist (yet, or any more); a
// key file that is there but cannot be read (a dangling link, a directory)
// throws KeyConfigError naming it, as load_secret_key does.
[[nodiscard]] std::optional<std::string> find_secret_key(const ConfigService& config, const SecretKeySpec& spec);

// Reads the key stored (as base64) in `path`, or creates the file with
// `length` fresh random bytes and mode 0600. Processes racing to create it all
// end up with the one key that won, and never see a half-written file.
[[nodiscard]] std::string load_or_create_key_file(const std::filesystem::path& path, std::size_t length);

}  // namespace vesk::host::crypto
