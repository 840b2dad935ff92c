// The embedded store's directory and every file in it are private to the
// server's user, whatever the umask of the process that made them.

#include "host/config_service.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "host/crypto/random.hpp"
#include "host/crypto/secret_key.hpp"
#include "host/store/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace vesk::host::store {
namespace {

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Sets the umask for one test and puts the old one back.
class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t previous_;
};

class PrivateFilesTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(root_); }

  const std::filesystem::path root_ =
      std::filesystem::temp_directory_path() / ("vesk private " + crypto::random_token(6));
  const std::filesystem::path dir_ = root_ / "data";
};

TEST_F(PrivateFilesTest, NewStoreDirectoryAndEveryFileInItArePrivateUnderAnOpenUmask) {
  const Umask open_umask(0);
  const ConfigService config({{"VESK_DATA_DIR", dir_.string()}}, false);
  {
    // Keys first, as the server makes them, then the store with some writes.
    (void)crypto::EncryptionManager::from_settings(config);
    (void)crypto::load_secret_key(config, {"VESK_TOKEN_SIGNING_KEY", "token-signing.key", 32, true});
    const auto database = Database::from_settings(config);
    database->execute("INSERT INTO clients (id, name, key_id, key_salt, key_hash, created_at) "
                      "VALUES ('c', 'n', 'k', 's', 'h', 0)");
    ASSERT_TRUE(std::filesystem::exists(dir_ / "vesk.db-wal"));

    EXPECT_EQ(mode_of(dir_), 0700U);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      SCOPED_TRACE(entry.path().filename().string());
      EXPECT_EQ(mode_of(entry.path()), 0600U);
      ++files;
    }
    EXPECT_GE(files, 5U);  // two keys, vesk.db, its WAL and shared memory
  }
}

TEST_F(PrivateFilesTest, StoreFilesAnOlderReleaseLeftReadableAreNarrowed) {
  const Umask open_umask(0);
  std::filesystem::create_directories(dir_);
  {
    const auto database = Database::from_settings(ConfigService({{"VESK_DATA_DIR", dir_.string()}}, false));
  }
  for (const char* name : {"vesk.db", "vesk.db-wal"}) {
    std::ofstream(dir_ / name, std::ios::app).flush();
    std::filesystem::permissions(dir_ / name, std::filesystem::perms(0644), std::filesystem::perm_options::replace);
  }
  const auto database = Database::from_settings(ConfigService({{"VESK_DATA_DIR", dir_.string()}}, false));
  EXPECT_EQ(mode_of(dir_ / "vesk.db"), 0600U);
  EXPECT_EQ(mode_of(dir_ / "vesk.db-wal"), 0600U);
}

}  // namespace
}  // namespace vesk::host::store
