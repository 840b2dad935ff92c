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
#include <atomic>
#include <chrono>
#include <utility>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk::host::runtime::spool_test {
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

// What a WorkRefused thrown by `act` says; none when it throws nothing.
template <class Act>
std::optional<WorkRefused> refusal_of(Act&& act) {
  try {
    act();
  } catch (const WorkRefused& e) {
    return e;
  }
  return std::nullopt;
}

// The spool is shared as the memory budget is: a key alone may fill it, and
// while another key waits for its room a key past its share may start no
// new file.
// What was admitted goes on: a body's file grows past its owner's share
// while others wait, as far as the spool has room (an answer's, written
// whole as it is made, is refused past its share). Each refusal is a
// WorkRefused naming the setting, counted at the spool's point, and leaves
// the file as it was; one file larger than the spool can never fit.
TEST(SpoolTest, AKeyAloneFillsTheSpoolAndOnceAnotherWaitsItsShareBindsNewWork) {
  SpoolDirectory dir;
  Spool spool;
  spool.configure(settings_for(dir, 4 * kMiB), false);
  const MemoryOwner a = MemoryBudget::owner_of("key-a", "");
  const MemoryOwner b = MemoryBudget::owner_of("key-b", "");
  SheddingPoint& point = shedding_point(ShedAt::spool_bytes);

  const auto refused_with = [&](SpoolFile& file, std::size_t bytes) -> std::optional<WorkRefused> {
    const std::uint64_t before = file.size();
    const std::size_t counted = point.refused();
    auto refused = refusal_of([&] { file.append(bytes_of(bytes, 'r')); });
    if (refused) {
      EXPECT_EQ(file.size(), before);
      EXPECT_EQ(point.refused(), counted + 1);
    }
    return refused;
  };

  SpoolFile a1 = spool.create(a, HeldFor::request_body);
  SpoolFile a2 = spool.create(a, HeldFor::request_body);
  a1.append(bytes_of(3 * kMiB, 'a'));
  a2.append(bytes_of(kMiB, 'a'));  // alone: the whole spool
  SpoolFile b1 = spool.create(b, HeldFor::request_body);
  auto full = refused_with(b1, kMiB);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->reason(), StopReason::memory_full);
  EXPECT_NE(std::string(full->what()).find("VESK_SPOOL_MB"), std::string::npos) << full->what();

  // B waits now: A, past its share of 2 MiB, may start no new file.
  const MemoryBudget::Waiting b_waits = spool.wait_for_room(b);
  a2 = SpoolFile();
  auto new_file = refusal_of([&] { (void)spool.create(a, HeldFor::request_body); });
  ASSERT_TRUE(new_file) << "a key past its share started a new file while another waited";
  EXPECT_NE(std::string(new_file->what()).find("VESK_MEMORY_KEY_SHARE_PERCENT"), std::string::npos);
  // A's body, admitted before B waited, grows past A's share into the room
  // left, and is refused only once the spool is full; then B is served.
  a1.append(bytes_of(kMiB, 'a'));
  auto at_the_total = refused_with(a1, 1);
  ASSERT_TRUE(at_the_total);
  EXPECT_EQ(std::string(at_the_total->what()).find("VESK_MEMORY_KEY_SHARE_PERCENT"), std::string::npos)
      << "refused for a share: " << at_the_total->what();
  a1 = SpoolFile();
  b1.append(bytes_of(kMiB, 'b'));
  SpoolFile answer = spool.create(a, HeldFor::answer);
  auto answer_past_share = refused_with(answer, 2 * kMiB + 1);
  ASSERT_TRUE(answer_past_share);
  EXPECT_NE(std::string(answer_past_share->what()).find("VESK_MEMORY_KEY_SHARE_PERCENT"), std::string::npos);

  auto never = refused_with(b1, 5 * kMiB);
  ASSERT_TRUE(never);
  EXPECT_EQ(never->reason(), StopReason::memory_never_fits);
  EXPECT_EQ(b1.read(0, 10), bytes_of(10, 'b')) << "a refused append leaves what was there";
}

// A body of a declared length is admitted once, before any of it comes:
// refused when all of it does not fit beside what the spool holds, else
// let in holding at once the part of it within its key's share, which is
// never refused on the way whoever comes after; what it writes past that
// part takes what room is left. Two keys each declaring more than its share
// at once: the second is refused at once and the first completes, so
// neither stops the other for good. Nothing is held once the files go.
TEST(SpoolTest, ADeclaredBodyIsAdmittedOnceWithItsShareOfItsLengthTakenAtOnce) {
  SpoolDirectory dir;
  Spool spool;
  spool.configure(settings_for(dir, 4 * kMiB), false);  // a key's share: 2 MiB
  const MemoryOwner a = MemoryBudget::owner_of("key-a", "");
  const MemoryOwner b = MemoryBudget::owner_of("key-b", "");
  const auto declare = [&](MemoryOwner owner, std::size_t bytes) {
    SpoolFile room;
    const PermitRefusal refusal = spool.admit_declared(room, owner, bytes, HeldFor::request_body);
    return std::make_pair(refusal, std::move(room));
  };

  // Past its share, alone: its share's part of it is taken, the rest is not.
  auto [a_refusal, a_room] = declare(a, 3 * kMiB);
  ASSERT_EQ(a_refusal, PermitRefusal::none);
  EXPECT_EQ(spool.used(), 2 * kMiB);
  // Another key's: refused when it does not fit beside that, before any of
  // it is kept; admitted with its own part once it does.
  EXPECT_EQ(declare(b, 3 * kMiB).first, PermitRefusal::total);
  EXPECT_EQ(spool.used(), 2 * kMiB);
  auto [b_refusal, b_room] = declare(b, 2 * kMiB);
  ASSERT_EQ(b_refusal, PermitRefusal::none);
  EXPECT_EQ(spool.used(), 4 * kMiB);
  EXPECT_EQ(declare(b, 5 * kMiB).first, PermitRefusal::larger_than_budget);

  // In turns: B's body, within its share, is never refused on the way; A's
  // gets its own part and is refused past it, B's part having taken the rest.
  SpoolFile a_file = spool.open(std::move(a_room), a, HeldFor::request_body);
  SpoolFile b_file = spool.open(std::move(b_room), b, HeldFor::request_body);
  for (int i = 0; i < 4; ++i) {
    a_file.append(bytes_of(kMiB / 2, 'a'));
    b_file.append(bytes_of(kMiB / 2, 'b'));
  }
  EXPECT_EQ(spool.used(), 4 * kMiB) << "what was written within the room taken is not charged again";
  EXPECT_TRUE(refusal_of([&] { a_file.append(bytes_of(kMiB / 2, 'a')); }));
  b_file = SpoolFile();
  a_file = SpoolFile();
  EXPECT_EQ(spool.used(), 0U);

  // Both past their shares at once, in turns: the first admitted completes.
  auto first = declare(a, 3 * kMiB);
  ASSERT_EQ(first.first, PermitRefusal::none);
  EXPECT_EQ(declare(b, 3 * kMiB).first, PermitRefusal::total);
  SpoolFile completing = spool.open(std::move(first.second), a, HeldFor::request_body);
  for (int i = 0; i < 6; ++i) completing.append(bytes_of(kMiB / 2, 'a'));
  EXPECT_EQ(completing.size(), 3 * kMiB);
  completing = SpoolFile();
  EXPECT_EQ(declare(b, 3 * kMiB).first, PermitRefusal::none) << "the second, once the first is done";
  EXPECT_EQ(spool.used(), 0U) << "a room never opened is given back when it goes";
}

// The room the spool's disk has is its bound when less than its setting:
// on a disk smaller than the setting, or one others filled after start, a
// key's share is its part of what the disk has. A key alone fills past its
// share; another key's body that fits is admitted and written whole; one
// that does not is refused as the spool's, before the disk fails it; and
// the key past its share of the disk's room starts nothing new meanwhile.
struct PlayedDisk {
  static inline std::atomic<std::size_t> size{0};
  static inline std::atomic<std::size_t> others{0};  // what others wrote to it
  static inline const Spool* spool = nullptr;
  static bool free_space(const std::filesystem::path& /*directory*/, std::size_t& free) {
    const std::size_t taken = others.load() + static_cast<std::size_t>(spool->on_disk());
    free = taken < size.load() ? size.load() - taken : 0;
    return true;
  }
};

TEST(SpoolTest, SharesFollowTheRoomTheDiskReallyHas) {
  struct Case {
    const char* what;
    std::size_t disk;
    std::size_t others_after_start;
  };
  const Case cases[] = {{"a disk smaller than the setting", 6 * kMiB, 0},
                        {"a disk others filled after start", 16 * kMiB, 10 * kMiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpoolDirectory dir;
    Spool spool;
    PlayedDisk::size = c.disk;
    PlayedDisk::others = 0;
    PlayedDisk::spool = &spool;
    spool.set_free_space_call(&PlayedDisk::free_space);
    spool.configure(settings_for(dir, 8 * kMiB), false);
    PlayedDisk::others = c.others_after_start;
    spool.read_disk_room();  // as the closer does a second after an admission at most
    EXPECT_EQ(spool.total_bytes(), 6 * kMiB);
    EXPECT_EQ(spool.shares().per_key_bytes(), 3 * kMiB);

    const MemoryOwner a = MemoryBudget::owner_of("key-a", "");
    const MemoryOwner b = MemoryBudget::owner_of("key-b", "");
    SpoolFile alone = spool.create(a, HeldFor::request_body);
    alone.append(bytes_of(4 * kMiB, 'a'));
    SpoolFile room;
    ASSERT_EQ(spool.admit_declared(room, b, kMiB, HeldFor::request_body), PermitRefusal::none);
    SpoolFile b_file = spool.open(std::move(room), b, HeldFor::request_body);
    b_file.append(bytes_of(kMiB, 'b'));
    SpoolFile too_much;
    EXPECT_EQ(spool.admit_declared(too_much, b, 2 * kMiB, HeldFor::request_body), PermitRefusal::total);
    // B waits: A holds 4 MiB, past its share of the disk's room (not past
    // a share of the setting's 8 MiB).
    const MemoryBudget::Waiting b_waits = spool.wait_for_room(b);
    auto refused = refusal_of([&] { (void)spool.create(a, HeldFor::request_body); });
    ASSERT_TRUE(refused) << "a key past its share of the disk's room started a new file";
    EXPECT_NE(std::string(refused->what()).find("VESK_MEMORY_KEY_SHARE_PERCENT"), std::string::npos);
    // What the files wrote is on the disk: the room stays what it was.
    spool.read_disk_room();
    EXPECT_EQ(spool.total_bytes(), 6 * kMiB);
  }
  PlayedDisk::spool = nullptr;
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
}  // namespace vesk::host::runtime::spool_test
