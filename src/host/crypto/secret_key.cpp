#include "host/crypto/secret_key.hpp"

#include "host/crypto/base64.hpp"
#include "host/crypto/random.hpp"
#include "host/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vesk::host::crypto {
namespace {

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool length_ok(std::size_t got, std::size_t want, bool allow_longer) {
  return allow_longer ? got >= want : got == want;
}

// Whether a key file is there: only a name that is not there at all (its
// directory may be missing too) means no key. A name that is there but leads
// nowhere, such as a link into a volume not mounted, is a key that cannot be
// read, never a store that has none yet.
bool key_file_present(const std::filesystem::path& path) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) == 0) return true;
  if (errno == ENOENT) return false;
  throw KeyConfigError("cannot look at key file " + path.string() + ": " + std::strerror(errno));
}

std::string read_key_file(const std::filesystem::path& path, std::size_t length) {
  std::error_code error;
  const auto found = std::filesystem::status(path, error);
  if (error) {
    std::string what = "cannot read key file " + path.string();
    std::error_code ignored;
    if (std::filesystem::is_symlink(path, ignored)) {
      what += " (a symbolic link to " + std::filesystem::read_symlink(path, ignored).string() + ")";
    }
    throw KeyConfigError(what + ": " + error.message());
  }
  if (!std::filesystem::is_regular_file(found)) {
    throw KeyConfigError("cannot read key file " + path.string() + ": it is not a regular file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw KeyConfigError("cannot read key file " + path.string() + ": " + std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  std::string key;
  try {
    key = base64_decode(trim(text.str()));
  } catch (const DecodeError&) {
    throw KeyConfigError("key file " + path.string() + " is damaged: it does not hold base64 text");
  }
  if (key.size() != length) {
    throw KeyConfigError("key file " + path.string() + " is damaged: it holds " + std::to_string(key.size()) +
                         " bytes instead of " + std::to_string(length));
  }
  return key;
}

void write_all(int fd, const std::string& data, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw KeyConfigError("cannot write key file " + path.string() + ": " + std::strerror(errno));
    }
    done += std::size_t(n);
  }
}

// The setting's key; none when it is unset. Throws when it is unusable, or
// unset where every machine must share it.
std::optional<std::string> key_from_setting(const ConfigService& config, const SecretKeySpec& spec) {
  const std::string value = trim(config.get_string(spec.setting));
  const std::string expected = spec.allow_longer ? "at least " + std::to_string(spec.length) : std::to_string(spec.length);
  if (!value.empty()) {
    std::string key;
    try {
      key = base64_decode(value);
    } catch (const DecodeError&) {
      throw KeyConfigError(spec.setting + " must be the base64 text of " + expected + " random bytes");
    }
    if (!length_ok(key.size(), spec.length, spec.allow_longer)) {
      throw KeyConfigError(spec.setting + " must be the base64 text of " + expected + " random bytes, it holds " +
                           std::to_string(key.size()));
    }
    return key;
  }
  if (is_distributed(config)) {
    throw KeyConfigError(spec.setting + " is required when VESK_DATABASE_URL is set: every machine must share it");
  }
  return std::nullopt;
}

// load_or_create_key_file, telling whether this call made the file.
std::string load_or_create(const std::filesystem::path& path, std::size_t length, bool& created) {
  if (key_file_present(path)) return read_key_file(path, length);

  try {
    create_private_directory(path.parent_path());
  } catch (const std::filesystem::filesystem_error& e) {
    throw KeyConfigError("cannot create directory for key file " + path.string() + ": " + e.code().message());
  }

  // Write the whole key to a private temporary file, then link it into place:
  // link() fails when the name exists, so exactly one process wins, and the
  // name never points at a partly written file.
  const std::filesystem::path temp = path.string() + ".tmp-" + random_token(9);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw KeyConfigError("cannot create key file " + path.string() + ": " + std::strerror(errno));
  const std::string key = random_bytes(length);
  try {
    // The umask may have removed bits but never adds them; be explicit anyway.
    if (::fchmod(fd, 0600) != 0) throw KeyConfigError("cannot restrict key file " + path.string());
    write_all(fd, base64_encode(key) + "\n", path);
    if (::fsync(fd) != 0) throw KeyConfigError("cannot flush key file " + path.string() + ": " + std::strerror(errno));
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  ::close(fd);

  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked == 0) {
    logger("crypto")->info("generated a new key in {}", path.string());
    created = true;
    return key;
  }
  if (link_errno == EEXIST) return read_key_file(path, length);
  throw KeyConfigError("cannot create key file " + path.string() + ": " + std::strerror(link_errno));
}

}  // namespace

std::filesystem::path data_directory(const ConfigService& config) {
  const std::string dir = config.get_string("VESK_DATA_DIR");
  return dir.empty() ? std::filesystem::path("./data") : std::filesystem::path(dir);
}

void create_private_directory(const std::filesystem::path& dir) {
  if (dir.empty() || std::filesystem::is_directory(dir)) return;
  if (dir.has_parent_path() && dir.parent_path() != dir) std::filesystem::create_directories(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST && std::filesystem::is_directory(dir)) return;  // another process made it first
    throw std::filesystem::filesystem_error("cannot create directory", dir,
                                            std::error_code(errno, std::generic_category()));
  }
  // The umask may have removed bits but never adds them; 0700 is exact.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

bool is_distributed(const ConfigService& config) { return !config.get_string("VESK_DATABASE_URL").empty(); }

std::string load_secret_key(const ConfigService& config, const SecretKeySpec& spec) {
  return load_secret_key_noting_generation(config, spec).bytes;
}

LoadedSecretKey load_secret_key_noting_generation(const ConfigService& config, const SecretKeySpec& spec) {
  if (auto key = key_from_setting(config, spec)) return {*std::move(key), std::nullopt};
  const auto path = data_directory(config) / spec.file_name;
  bool created = false;
  LoadedSecretKey loaded{load_or_create(path, spec.length, created), std::nullopt};
  if (created) loaded.generated_file = path;
  return loaded;
}

std::string key_source_text(const SecretKeySpec& spec) {
  return spec.setting + " (or, where it is unset, the key file " + spec.file_name + " in VESK_DATA_DIR)";
}

std::optional<std::string> find_secret_key(const ConfigService& config, const SecretKeySpec& spec) {
  if (auto key = key_from_setting(config, spec)) return key;
  const auto path = data_directory(config) / spec.file_name;
  if (!key_file_present(path)) return std::nullopt;
  return read_key_file(path, spec.length);
}

std::string load_or_create_key_file(const std::filesystem::path& path, std::size_t length) {
  bool created = false;
  return load_or_create(path, length, created);
}

}  // namespace vesk::host::crypto
