#include "host/crypto/encryption_manager.hpp"

#include "host/crypto/base64.hpp"
#include "host/crypto/random.hpp"
#include "host/crypto/secret_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

namespace vesk::host::crypto {
namespace {

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("vesk-crypto-" + random_token(9))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

ConfigService settings(std::map<std::string, std::string> values) { return ConfigService(std::move(values), false); }

TEST(EncryptionManagerTest, RoundTripsAnyTextWithFreshNonces) {
  const EncryptionManager manager(random_bytes(32));
  const std::string kTexts[] = {"", "token", "{'access_token': 'a\"b'}", "caf\xc3\xa9 \xf0\x9f\x94\x91",
                                std::string("\0binary\xff", 8), std::string(100000, 'x')};
  for (const auto& text : kTexts) {
    SCOPED_TRACE(text.substr(0, 20));
    const std::string encrypted = manager.encrypt(text);
    EXPECT_EQ(encrypted.rfind("v1:", 0), 0u);
    EXPECT_EQ(encrypted.find(text.empty() ? "\x01" : text), std::string::npos);
    EXPECT_EQ(manager.decrypt(encrypted), text);
    // Padded text reads the same: the decoder accepts both forms.
    EXPECT_EQ(manager.decrypt("v1:" + base64url_encode(base64url_decode(encrypted.substr(3)), true)), text);
    EXPECT_NE(manager.encrypt(text), encrypted);  // a new nonce every time
  }
}

TEST(EncryptionManagerTest, RefusesTamperedTruncatedAndForeignText) {
  const EncryptionManager manager(random_bytes(32));
  const EncryptionManager other(random_bytes(32));
  const std::string good = manager.encrypt("the secret access token");
  const std::string body = base64url_decode(good.substr(3));

  auto with_flipped_byte = [&](std::size_t at) {
    std::string b = body;
    b[at] = char(b[at] ^ 0x01);
    return "v1:" + base64url_encode(b);
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case kCases[] = {
      {"flipped nonce", with_flipped_byte(0)},
      {"flipped ciphertext", with_flipped_byte(14)},
      {"flipped tag", with_flipped_byte(body.size() - 1)},
      {"truncated tag", "v1:" + base64url_encode(body.substr(0, body.size() - 1))},
      {"shorter than nonce and tag", "v1:" + base64url_encode(body.substr(0, 20))},
      {"appended byte", "v1:" + base64url_encode(body + "x")},
      {"another key", other.encrypt("the secret access token")},
      {"unknown version", "v2:" + good.substr(3)},
      {"no prefix", good.substr(3)},
      {"not base64", "v1:***"},
      {"not base64 in the nonce", "v1:*" + good.substr(4)},
      {"padding inside the nonce", good.substr(0, 3 + 14) + "==" + good.substr(3 + 16)},
      {"not base64 after the nonce", good.substr(0, 24) + "*" + good.substr(25)},
      {"nonce alone", good.substr(0, 3 + 16)},
      {"empty body", "v1:"},
      {"empty", ""},
      {"plain text", "the secret access token"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      (void)manager.decrypt(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const DecryptionError& e) {
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
  }
}

TEST(EncryptionManagerTest, RejectsKeysOfTheWrongSize) {
  EXPECT_THROW(EncryptionManager(random_bytes(16)), std::invalid_argument);
  EXPECT_THROW(EncryptionManager(""), std::invalid_argument);
}

TEST(EncryptionKeySettingTest, KeyFromTheSettingIsUsedAsGiven) {
  TempDir dir;
  const std::string key = random_bytes(32);
  const auto from_setting = EncryptionManager::from_settings(
      settings({{"VESK_ENCRYPTION_KEY", base64_encode(key)}, {"VESK_DATA_DIR", dir.path().string()}}));
  EXPECT_EQ(EncryptionManager(key).decrypt(from_setting.encrypt("x")), "x");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "encryption.key"));
}

TEST(EncryptionKeySettingTest, BadSettingsFailNamingTheSettingButNotTheValue) {
  TempDir dir;
  struct Case {
    const char* name;
    std::map<std::string, std::string> values;
  };
  const std::string short_key = base64_encode(random_bytes(16));
  const Case kCases[] = {
      {"not base64", {{"VESK_ENCRYPTION_KEY", "not*base64*value"}}},
      {"too short", {{"VESK_ENCRYPTION_KEY", short_key}}},
      {"too long", {{"VESK_ENCRYPTION_KEY", base64_encode(random_bytes(33))}}},
      {"distributed without key", {{"VESK_DATABASE_URL", "postgresql://db/vesk"}}},
  };
  for (auto c : kCases) {
    SCOPED_TRACE(c.name);
    c.values["VESK_DATA_DIR"] = dir.path().string();
    try {
      (void)EncryptionManager::from_settings(settings(c.values));
      ADD_FAILURE() << "accepted";
    } catch (const KeyConfigError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("VESK_ENCRYPTION_KEY"), std::string::npos) << message;
      EXPECT_EQ(message.find("not*base64"), std::string::npos);
      EXPECT_EQ(message.find(short_key), std::string::npos);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "encryption.key"));
}

TEST(EncryptionKeySettingTest, EmbeddedKeyFileIsCreatedPrivateOnceAndReused) {
  TempDir dir;
  const auto config = settings({{"VESK_DATA_DIR", (dir.path() / "nested").string()}});
  const auto first = EncryptionManager::from_settings(config);
  const auto path = dir.path() / "nested" / "encryption.key";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  const auto second = EncryptionManager::from_settings(config);
  EXPECT_EQ(second.decrypt(first.encrypt("kept across restarts")), "kept across restarts");
  // No temporary file is left next to the key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "nested"), {}), 1);
}

// A start refused for the key removes the key file only when it made that
// file itself, and looking the key up never makes one.
TEST(EncryptionKeySettingTest, OnlyTheCallThatGeneratesTheKeyFileSaysSo) {
  TempDir dir;
  const auto config = settings({{"VESK_DATA_DIR", dir.path().string()}});
  const auto spec = EncryptionManager::key_spec();
  EXPECT_FALSE(find_secret_key(config, spec));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "encryption.key"));

  const auto generated = load_secret_key_noting_generation(config, spec);
  EXPECT_EQ(generated.generated_file, dir.path() / "encryption.key");
  const auto again = load_secret_key_noting_generation(config, spec);
  EXPECT_FALSE(again.generated_file);
  EXPECT_EQ(again.bytes, generated.bytes);
  EXPECT_EQ(find_secret_key(config, spec), generated.bytes);

  const std::string key = random_bytes(32);
  const auto from_setting = settings({{"VESK_DATA_DIR", dir.path().string()}, {"VESK_ENCRYPTION_KEY", base64_encode(key)}});
  EXPECT_EQ(find_secret_key(from_setting, spec), key);
  EXPECT_FALSE(load_secret_key_noting_generation(from_setting, spec).generated_file);
}

TEST(EncryptionKeySettingTest, DamagedKeyFileFailsNamingTheFile) {
  TempDir dir;
  const auto path = dir.path() / "encryption.key";
  for (const char* content : {"not base64 at all", "c2hvcnQ=\n"}) {
    SCOPED_TRACE(content);
    std::ofstream(path) << content;
    try {
      (void)EncryptionManager::from_settings(settings({{"VESK_DATA_DIR", dir.path().string()}}));
      ADD_FAILURE() << "accepted";
    } catch (const KeyConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos);
    }
  }
}

TEST(KeyFileTest, RacingCreatorsAllGetTheSameKey) {
  TempDir dir;
  const auto path = dir.path() / "race.key";
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 16; ++i) {
    results.push_back(std::async(std::launch::async, [&] { return load_or_create_key_file(path, 32); }));
  }
  std::set<std::string> keys;
  for (auto& r : results) keys.insert(r.get());
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.begin()->size(), 32u);
  EXPECT_EQ(load_or_create_key_file(path, 32), *keys.begin());
}

TEST(SecretKeyTest, LongerKeysAreAcceptedOnlyWhenAllowed) {
  const std::string long_key = random_bytes(48);
  const auto config = settings({{"VESK_TOKEN_SIGNING_KEY", base64_encode(long_key)}});
  EXPECT_EQ(load_secret_key(config, {"VESK_TOKEN_SIGNING_KEY", "signing.key", 32, true}), long_key);
  EXPECT_THROW((void)load_secret_key(config, {"VESK_TOKEN_SIGNING_KEY", "signing.key", 32, false}), KeyConfigError);
}

}  // namespace
}  // namespace vesk::host::crypto
