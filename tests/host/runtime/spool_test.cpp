#include "host/runtime/spool.hpp"

#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "fakes/comes_true.hpp"
#include "host/runtime/descriptor_count.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/work_stopped.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk::host::runtime {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20U;

// A fresh directory of its own, removed afterwards.
class SpoolDirectory {
 public:
  SpoolDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-spool-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~SpoolDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path_)) ++n;
    return n;
  }

 private:
  std::filesystem::path path_;
};

SpoolSettings settings_for(const SpoolDirectory& dir, std::size_t total_bytes) {
  SpoolSettings settings;
  settings.directory = dir.path();
  settings.total_bytes = total_bytes;
  settings.total_from_setting = true;
  return settings;
}

std::string bytes_of(std::size_t n, char c) { return std::string(n, c); }

TEST(SpoolTest, WhatIsAppendedReadsBackAndSendsWholeFromAFileNoDirectoryEverShows) {
  SpoolDirectory dir;
  Spool spool;
  spool.configure(settings_for(dir, 8 * kMiB), false);
  const MemoryOwner owner = MemoryBudget::owner_of("key-a", "");
  SpoolFile file = spool.create(owner, HeldFor::request_body);
  ASSERT_TRUE(file);
  const std::string first = bytes_of(300 * 1024, 'a');
  const std::string second = "the end";
  file.append(first);
  file.append(second);
  EXPECT_EQ(file.size(), first.size() + second.size());
  EXPECT_EQ(spool.used(), first.size() + second.size());
  EXPECT_EQ(spool.used_by_key(owner.key), first.size() + second.size());
  EXPECT_EQ(dir.entries(), 0U) << "spool files are unlinked from the start";
  EXPECT_EQ(file.read(0, file.size()), first + second);
  EXPECT_EQ(file.read(first.size(), 1000), second) << "a read past the end stops at the end";

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::string received;
  std::uint64_t offset = first.size() - 10;
  while (offset < file.size()) offset += file.send_to(pair[0], offset, file.size() - offset);
  ::close(pair[0]);
  char buffer[64];
  for (ssize_t n = 0; (n = ::read(pair[1], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
  ::close(pair[1]);
  EXPECT_EQ(received, first.substr(first.size() - 10) + second);

  file.clear();
  EXPECT_EQ(file.size(), 0U);
  EXPECT_EQ(spool.used(), 0U);
  file.append("again");
  EXPECT_EQ(file.read(0, 100), "again");
  file = SpoolFile();
  EXPECT_EQ(spool.used(), 0U) << "a file gives back its bytes when it goes";
}

// A file read back into a string that holds something already (a body's
// head, say) appends exactly the stretch asked for, in order, however many
// steps the read takes.
TEST(SpoolTest, AReadBackAppendsTheStretchAskedForInOrder) {
  SpoolDirectory dir;
  Spool spool;
  spool.configure(settings_for(dir, 8 * kMiB), false);
  SpoolFile file = spool.create(MemoryBudget::owner_of("key-a", ""), HeldFor::request_body);
  std::string bytes(1100 * 1024 + 7, '\0');
  // No two stretches alike, at any distance a read's steps could slip by.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((static_cast<std::uint32_t>(i) * 2654435761U) >> 24U);
  }
  file.append(bytes);
  struct Case {
    const char* what;
    std::size_t offset;
    std::size_t length;
  };
  const Case cases[] = {
      {"the whole file", 0, bytes.size()},
      {"from inside it to past its end", 300 * 1024 + 1, bytes.size()},
      {"a stretch shorter than a step", 5, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "held";
    file.read_into(out, c.offset, c.length);
    EXPECT_TRUE(out == "held" + bytes.substr(c.offset, c.length)) << out.size();
  }
}

// The disk calls run on the spool's lane when made from a fiber, and the
// fiber gets what they read.
TEST(SpoolTest, FromAFiberTheFileIsWrittenAndReadOnTheLane) {
  SpoolDirectory dir;
  Spool spool;
  spool.configure(settings_for(dir, 8 * kMiB), false);
  Executor executor(1);
  const std::string read = executor
                               .submit([&] {
                                 SpoolFile file = spool.create(MemoryBudget::owner_of("key-a", ""), HeldFor::answer);
                                 file.append(bytes_of(2 * kMiB, 'x'));
                                 return file.read(2 * kMiB - 3, 3);
                               })
                               .get();
  EXPECT_EQ(read, "xxx");
  EXPECT_EQ(spool.used(), 0U);
}

// The spool is shared as the memory budget is: a key alone may fill it; once
// another key is refused, a key past its share is refused until it is back
// within it; one file larger than the spool can never fit. Each refusal is a
// WorkRefused naming the setting, counted at the spool's point, and leaves
// the file as it was.
TEST(SpoolTest, AKeyAloneFillsTheSpoolAndOnceAnotherWaitsItsShareBinds) {
  SpoolDirectory dir;
  Spool spool;
  spool.configure(settings_for(dir, 4 * kMiB), false);
  spool.waiters().set_window(std::chrono::hours(1));
  const MemoryOwner a = MemoryBudget::owner_of("key-a", "");
  const MemoryOwner b = MemoryBudget::owner_of("key-b", "");
  SheddingPoint& point = shedding_point(ShedAt::spool_bytes);

  const auto refused_with = [&](SpoolFile& file, std::size_t bytes) -> std::optional<WorkRefused> {
    const std::uint64_t before = file.size();
    const std::size_t counted = point.refused();
    try {
      file.append(bytes_of(bytes, 'r'));
    } catch (const WorkRefused& e) {
      EXPECT_EQ(file.size(), before);
      EXPECT_EQ(point.refused(), counted + 1);
      return e;
    }
    return std::nullopt;
  };

  SpoolFile a1 = spool.create(a, HeldFor::request_body);
  SpoolFile a2 = spool.create(a, HeldFor::request_body);
  a1.append(bytes_of(2 * kMiB, 'a'));
  a2.append(bytes_of(2 * kMiB, 'a'));  // alone: the whole spool
  SpoolFile b1 = spool.create(b, HeldFor::request_body);
  auto full = refused_with(b1, kMiB);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->reason(), StopReason::memory_full);
  EXPECT_NE(std::string(full->what()).find("VESK_SPOOL_MB"), std::string::npos) << full->what();

  // B waits now: A, past its share of 2 MiB, may start no new file, and once
  // it gives one back B is served.
  EXPECT_THROW((void)spool.create(a, HeldFor::request_body), WorkRefused);
  a2 = SpoolFile();
  b1.append(bytes_of(kMiB, 'b'));
  auto past_share = refused_with(a1, kMiB);
  ASSERT_TRUE(past_share);
  EXPECT_NE(std::string(past_share->what()).find("VESK_MEMORY_KEY_SHARE_PERCENT"), std::string::npos);

  auto never = refused_with(b1, 5 * kMiB);
  ASSERT_TRUE(never);
  EXPECT_EQ(never->reason(), StopReason::memory_never_fits);
  EXPECT_EQ(b1.read(0, 10), bytes_of(10, 'b')) << "a refused append leaves what was there";
}

// A file's size known at its start is no claim on the spool: room is charged
// as bytes are written, so files expecting together far more than the spool
// each get what they write. Only a size that can never fit is refused at
// once, charging nothing.
TEST(SpoolTest, AnExpectedSizeClaimsNoRoomAndOneThatCanNeverFitIsRefusedAtOnce) {
  SpoolDirectory dir;
  Spool spool;
  spool.configure(settings_for(dir, 4 * kMiB), false);
  const MemoryOwner a = MemoryBudget::owner_of("key-a", "");
  std::vector<SpoolFile> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(spool.create(a, HeldFor::request_body));
    files.back().expect(3 * kMiB);
    files.back().append(bytes_of(kMiB / 2, 'e'));
  }
  EXPECT_EQ(spool.used(), 2 * kMiB);
  SpoolFile too_large = spool.create(MemoryBudget::owner_of("key-b", ""), HeldFor::request_body);
  std::optional<WorkRefused> never;
  try {
    too_large.expect(5 * kMiB);
  } catch (const WorkRefused& e) {
    never = e;
  }
  ASSERT_TRUE(never) << "a size past the whole spool was taken";
  EXPECT_EQ(never->reason(), StopReason::memory_never_fits);
  EXPECT_NE(std::string(never->what()).find("VESK_SPOOL_MB"), std::string::npos) << never->what();
  EXPECT_EQ(spool.used(), 2 * kMiB);
  files.clear();
  EXPECT_EQ(spool.used(), 0u);
}

// The highest descriptor number this process has open now.
int highest_descriptor() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// A file made with a slot counts in its holder's count of descriptors until
// the closer has closed it, and a slot is refused at its bound. With the
// process at its open-files limit a file is refused busy, naming the
// setting, as a full spool is, never failed as a fault of the request.
TEST(SpoolTest, AFileCountsWhereItsHolderCountsDescriptorsAndNoneToSpareIsBusy) {
  SpoolDirectory dir;
  Spool spool;
  spool.configure(settings_for(dir, 8 * kMiB), false);
  const MemoryOwner owner = MemoryBudget::owner_of("key-a", "");
  SheddingPoint& point = shedding_point(ShedAt::spool_files);

  const auto count = std::make_shared<DescriptorCount>();
  DescriptorSlot slot = DescriptorSlot::take(count, 1);
  ASSERT_TRUE(slot);
  EXPECT_FALSE(DescriptorSlot::take(count, 1)) << "a slot past the bound";
  std::optional<SpoolFile> file = spool.create(owner, HeldFor::request_body, std::move(slot));
  SpoolFile moved = std::move(*file);
  file.reset();
  EXPECT_EQ(count->open(), 1U) << "the file counts wherever it moves";
  moved = SpoolFile();
  EXPECT_TRUE(vesk::testing::comes_true([&] { return count->open() == 0; })) << count->open();

  std::optional<WorkRefused> refused;
  std::vector<SpoolFile> files;
  {
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    // No number past those taken now: the next few files fill the gaps below.
    lowered.rlim_cur = static_cast<rlim_t>(highest_descriptor()) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::size_t counted = point.refused();
    try {
      for (rlim_t i = 0; i <= lowered.rlim_cur; ++i) files.push_back(spool.create(owner, HeldFor::request_body));
    } catch (const WorkRefused& e) {
      refused = e;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "failed rather than refused: " << e.what();
    }
    ::setrlimit(RLIMIT_NOFILE, &original);
    EXPECT_EQ(point.refused(), counted + 1);
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason(), StopReason::permits_taken);
  EXPECT_NE(std::string(refused->what()).find("VESK_HTTP_MAX_CONNECTIONS"), std::string::npos) << refused->what();
  EXPECT_NO_THROW(files.push_back(spool.create(owner, HeldFor::request_body))) << "once descriptors are free again";
}

// A process that dies with spool files open, written to, leaves nothing in
// the spool's directory.
TEST(SpoolTest, ACrashLeavesNoFileInTheDirectory) {
  SpoolDirectory dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Spool spool;
    spool.configure(settings_for(dir, 8 * kMiB), false);
    std::vector<SpoolFile> files;
    for (int i = 0; i < 4; ++i) {
      files.push_back(spool.create(MemoryBudget::owner_of("key-a", ""), HeldFor::request_body));
      files.back().append(bytes_of(64 * 1024, 'c'));
    }
    std::abort();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(dir.entries(), 0U);
}

TEST(SpoolTest, SettingsMakeThePrivateDirectoryAndDefaultToAShareOfTheFreeSpace) {
  SpoolDirectory dir;
  const std::filesystem::path inside = dir.path() / "data";
  MemoryBudgetSettings memory;
  memory.key_share_percent = 40;
  const SpoolSettings defaults =
      SpoolSettings::from_config(ConfigService({{"VESK_DATA_DIR", inside.string()}}, false), memory);
  EXPECT_EQ(defaults.directory, inside / "spool");
  EXPECT_TRUE(std::filesystem::is_directory(inside / "spool"));
  EXPECT_EQ(std::filesystem::status(inside / "spool").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_FALSE(defaults.total_from_setting);
  EXPECT_EQ(defaults.total_bytes, std::max<std::size_t>(defaults.free_at_start / SpoolSettings::kDefaultFreePart, 64 * kMiB));
  EXPECT_EQ(defaults.per_key_bytes(), defaults.total_bytes * 40 / 100);
  // A directory removed while the server runs is made again for the next file.
  std::filesystem::remove_all(inside);
  Spool spool;
  spool.configure(defaults, false);
  SpoolFile file = spool.create(MemoryBudget::owner_of("key-a", ""), HeldFor::request_body);
  file.append("again");
  EXPECT_EQ(file.read(0, 5), "again");
  EXPECT_TRUE(std::filesystem::is_directory(inside / "spool"));

  const SpoolSettings set = SpoolSettings::from_config(
      ConfigService({{"VESK_SPOOL_DIR", (dir.path() / "s").string()}, {"VESK_SPOOL_MB", "100"}}, false), memory);
  EXPECT_EQ(set.directory, dir.path() / "s");
  EXPECT_TRUE(set.total_from_setting);
  EXPECT_EQ(set.total_bytes, 100 * kMiB);
  EXPECT_THROW((void)SpoolSettings::from_config(ConfigService({{"VESK_SPOOL_DIR", (dir.path() / "s").string()},
                                                               {"VESK_SPOOL_MB", "0"}},
                                                              false),
                                                memory),
               VeskException);
}

}  // namespace
}  // namespace vesk::host::runtime
