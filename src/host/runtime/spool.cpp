#include "host/runtime/spool.hpp"

#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/native_mutex.hpp"
#include "host/runtime/page_cache.hpp"
#include "host/runtime/thread_safety.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::host::runtime {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20U;
constexpr std::size_t kLeastDefault = 64 * kMiB;
constexpr std::size_t kUnbounded = FairShare::kUnbounded;
// A file is read back this much at a time.
constexpr std::size_t kReadStepBytes = 256 * 1024;

// Every refusal of the spool, its total's and a share's alike, is counted at
// its one point.
constexpr ShareNames kSpoolNames{.what = "spool", .setting = "VESK_SPOOL_MB",
                                 .share_settings = "VESK_SPOOL_MB, VESK_MEMORY_KEY_SHARE_PERCENT",
                                 .log_title = "Spool full", .total_point = ShedAt::spool_bytes,
                                 .key_point = ShedAt::spool_bytes, .user_point = ShedAt::spool_bytes,
                                 .unverified_point = ShedAt::spool_bytes};

SheddingPoint& spool_shed() noexcept { return shedding_point(ShedAt::spool_bytes); }

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Bytes free to an unprivileged writer in the file system of `directory`;
// false when it cannot be read.
bool read_free_space(const std::filesystem::path& directory, std::size_t& free) {
  struct statvfs stats {};
  if (::statvfs(directory.c_str(), &stats) != 0) return false;
  free = static_cast<std::size_t>(stats.f_bavail) * static_cast<std::size_t>(stats.f_frsize);
  return true;
}

// The same, 0 when unknown.
std::size_t free_space(const std::filesystem::path& directory) {
  std::size_t free = 0;
  return read_free_space(directory, free) ? free : 0;
}

void make_private_directory(const std::filesystem::path& directory) {
  std::error_code error;
  if (std::filesystem::is_directory(directory, error)) return;
  if (directory.has_parent_path()) std::filesystem::create_directories(directory.parent_path(), error);
  if (::mkdir(directory.c_str(), 0700) != 0 && !(errno == EEXIST && std::filesystem::is_directory(directory, error))) {
    throw VeskException("VESK_SPOOL_DIR: cannot make the directory " + directory.string() + ": " +
                        std::error_code(errno, std::generic_category()).message());
  }
}

// An unlinked file in `directory`: O_TMPFILE where the file system has it,
// else a file made and unlinked before anyone writes to it.
int open_unlinked(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_errno("spool file");
  std::string name = (directory / ".vesk-spool-XXXXXX").string();
  const int made = ::mkostemp(name.data(), O_CLOEXEC);
  if (made < 0) throw_errno("spool file");
  ::unlink(name.c_str());
  return made;
}

// What refusals for the spool's disk and descriptors answer with, naming the settings.
constexpr std::string_view kDiskFullText =
    "The disk holding the server's spool is full (VESK_SPOOL_DIR, VESK_SPOOL_MB); try again shortly";
constexpr std::string_view kDiskFailureText =
    "The server's spool directory cannot be written now (VESK_SPOOL_DIR); try again shortly";
constexpr std::string_view kOpenFilesText =
    "The server has no open file to spare for bytes waiting on disk: its connections and their spool files are at "
    "the cap (VESK_HTTP_MAX_CONNECTIONS, at most nine sixteenths of the open-files limit); try again shortly";

}  // namespace

// Where files are made, set at start and read at every create, and the
// bounds set (a disk with less room cuts them in proportion).
struct Spool::Where {
  struct Bounds {
    std::size_t total = kUnbounded;
    std::size_t per_key = kUnbounded;
    std::size_t per_user = kUnbounded;
    std::size_t unverified = MemoryBudget::kWholeBudget;
  };
  mutable NativeMutex mutex;
  std::filesystem::path directory VESK_GUARDED_BY(mutex);
  Bounds bounds VESK_GUARDED_BY(mutex);
};

// Closes descriptors handed to it on a thread of its own: the last close of
// an unlinked file frees its blocks, disk work no carrier may wait on, and
// a SpoolFile may go anywhere (a socket share's handler included). Then,
// and when an admission asks for it, it reads the disk's room, which no
// carrier may wait on either.
struct Spool::Closer {
  explicit Closer(Spool& owner) : spool(owner) {}
  ~Closer() {
    {
      NativeLock lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }

  // Queues `fd` for the thread, started here on first need. When the thread
  // cannot start, `fd` and whatever was queued with it are closed here, on
  // the caller's thread (their slots let go after), and the next hand tries
  // again: nothing is ever left queued for a thread that is not there.
  void hand(int fd, DescriptorSlot slot, std::uint64_t bytes) noexcept {
    std::vector<Pending> unclosed;
    bool queued = false;
    {
      NativeLock lock(mutex);
      try {
        pending.push_back({fd, std::move(slot), bytes});
        queued = true;
        start();
      } catch (...) {
        unclosed.swap(pending);
      }
    }
    if (!queued) {
      ::close(fd);
      spool.closed(bytes);
    }
    for (const Pending& each : unclosed) {
      ::close(each.fd);
      spool.closed(each.bytes);
    }
    if (queued && unclosed.empty()) wake.notify_one();
  }

  // A new reading of the disk's room, on the thread; none when it cannot
  // start (the next ask tries again).
  void ask_reading() noexcept {
    {
      NativeLock lock(mutex);
      try {
        start();
      } catch (...) {
        return;
      }
      reading_due = true;
    }
    wake.notify_one();
  }

  // A descriptor to close, where it counts until it is, and what it holds on disk.
  struct Pending {
    int fd;
    DescriptorSlot slot;
    std::uint64_t bytes;
  };

  void start() VESK_REQUIRES(mutex) {
    if (started) return;
    thread = std::thread([this] { run(); });
    started = true;
  }

  void run() {
    std::vector<Pending> closing;
    NativeLock lock(mutex);
    for (;;) {
      wake.wait(lock.native(),
                [this]() VESK_REQUIRES(mutex) { return stopping || !pending.empty() || reading_due; });
      if (stopping && pending.empty()) return;  // with nothing left to close
      closing.swap(pending);
      reading_due = false;
      lock.unlock();
      for (Pending& file : closing) {
        ::close(file.fd);
        spool.closed(file.bytes);
        file.slot.release();
      }
      closing.clear();
      // The blocks just freed, and whatever others did to the disk meanwhile.
      spool.read_disk_room();
      lock.lock();
    }
  }

  Spool& spool;
  NativeMutex mutex;
  std::condition_variable wake;
  std::vector<Pending> pending VESK_GUARDED_BY(mutex);
  bool stopping VESK_GUARDED_BY(mutex) = false;
  bool started VESK_GUARDED_BY(mutex) = false;
  bool reading_due VESK_GUARDED_BY(mutex) = false;
  std::thread thread;  // started by the first hand that could, under the lock
};

SpoolSettings SpoolSettings::from_config(const ConfigService& config, const MemoryBudgetSettings& memory) {
  SpoolSettings settings;
  settings.key_share_percent = memory.key_share_percent;
  settings.unverified_percent = memory.unverified_percent;
  std::string directory = config.get_string("VESK_SPOOL_DIR");
  if (directory.empty()) {
    const std::string data = config.get_string("VESK_DATA_DIR");
    directory = ((data.empty() ? std::filesystem::path("./data") : std::filesystem::path(data)) / "spool").string();
  }
  settings.directory = directory;
  make_private_directory(settings.directory);
  settings.free_at_start = free_space(settings.directory);
  if (config.find("VESK_SPOOL_MB")) {
    settings.total_bytes = static_cast<std::size_t>(positive_setting(config, "VESK_SPOOL_MB", 1)) * kMiB;
    settings.total_from_setting = true;
  } else {
    settings.total_bytes = std::max(settings.free_at_start / kDefaultFreePart, kLeastDefault);
  }
  return settings;
}

SpoolFile::SpoolFile(Spool& spool, int fd, Permit charged, DescriptorSlot slot) noexcept
    : spool_(&spool), fd_(fd), charged_(std::move(charged)), slot_(std::move(slot)) {}

SpoolFile::SpoolFile(SpoolFile&& other) noexcept
    : spool_(std::exchange(other.spool_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)),
      charged_(std::move(other.charged_)),
      slot_(std::move(other.slot_)) {}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  if (this != &other) {
    close_now();
    spool_ = std::exchange(other.spool_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    charged_ = std::move(other.charged_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

SpoolFile::~SpoolFile() { close_now(); }

void SpoolFile::close_now() noexcept {
  charged_.release();
  const std::uint64_t written = std::exchange(size_, 0);
  if (fd_ < 0) return;
  spool_->close_later(std::exchange(fd_, -1), std::move(slot_), written);
}

void SpoolFile::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (fd_ < 0) throw std::logic_error("append to a spool file that is not open");
  const std::uint64_t at = size_;
  // What passes the room the file holds (what was written, or a declared
  // body's own part) is charged as it is written.
  const std::size_t charged_before = charged_.bytes();
  const std::size_t grown =
      at + bytes.size() > charged_before ? static_cast<std::size_t>(at + bytes.size() - charged_before) : 0;
  if (grown > 0) charged_.grow(grown);
  int failure = 0;
  const Spool::WriteCall write = spool_->write_call();
  run_blocking(Lane::spool, [&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // A write that failed part-way leaves the file as it was: what follows
    // is overwritten or never read.
    if (failure != 0) (void)::ftruncate(fd_, static_cast<off_t>(at));
    // A disk full for real: the spool's bound follows the room it has left
    // before the next admission.
    if (failure == ENOSPC || failure == EDQUOT) spool_->read_disk_room();
  });
  if (failure != 0) {
    charged_.shrink(grown);
    spool_->refuse_disk_failure(failure, "write to");
  }
  size_ += bytes.size();
  spool_->on_disk_.fetch_add(bytes.size(), std::memory_order_relaxed);
}

void SpoolFile::read_into(std::string& out, std::uint64_t offset, std::size_t length) const {
  if (fd_ < 0 || offset >= size_) return;
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  const std::size_t start = out.size();
  if (out.capacity() < start + length) out.reserve(start + length);
  std::size_t done = 0;
  const Spool::ReadCall read = spool_->read_call();
  run_blocking(Lane::spool, [&] {
    // A step at a time: the string's room is zeroed as it grows, and what
    // was just zeroed is still in the cache when the read overwrites it,
    // rather than a whole body's room zeroed first and read over after.
    while (done < length) {
      const std::size_t step = std::min(length - done, kReadStepBytes);
      out.resize(start + done + step);
      const ssize_t n = read(fd_, out.data() + start + done, step, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  });
  out.resize(start + done);
  if (done < length) throw std::system_error(EIO, std::generic_category(), "spool read");
}

std::string SpoolFile::read(std::uint64_t offset, std::size_t length) const {
  std::string out;
  read_into(out, offset, length);
  return out;
}

bool SpoolFile::resident(std::uint64_t offset, std::size_t length) const noexcept {
  if (fd_ < 0 || offset >= size_) return true;
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  return spool_->resident_call()(fd_, static_cast<off_t>(offset), length);
}

void SpoolFile::load(std::uint64_t offset, std::size_t length) const {
  if (fd_ < 0 || offset >= size_ || length == 0) return;
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  const Spool::ReadCall read = spool_->read_call();
  run_blocking(Lane::spool, [&] {
    // The whole range is asked for at once, so the disk reads it in large
    // pieces; the reads below then wait for it and copy what they must.
    (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
    std::array<char, 64 * 1024> scratch;
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n =
          read(fd_, scratch.data(), std::min(scratch.size(), length - done), static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_errno("spool read");
      if (n == 0) throw std::system_error(EIO, std::generic_category(), "spool read");
      done += static_cast<std::size_t>(n);
    }
  });
}

std::size_t SpoolFile::send_to(int socket_fd, std::uint64_t offset, std::size_t length) const {
  if (fd_ < 0 || offset >= size_ || length == 0) return 0;
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  auto from = static_cast<off_t>(offset);
  for (;;) {
    const ssize_t n = ::sendfile(socket_fd, fd_, &from, length);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    throw_errno("spool send");
  }
}

void SpoolFile::clear() {
  if (fd_ < 0) return;
  run_blocking(Lane::spool, [&] {
    if (::ftruncate(fd_, 0) != 0) throw_errno("spool clear");
    spool_->on_disk_.fetch_sub(size_, std::memory_order_relaxed);
  });
  size_ = 0;
  charged_.release();
}

Spool::Spool()
    : where_(std::make_unique<Where>()),
      closer_(std::make_unique<Closer>(*this)),
      shares_(kSpoolNames),
      disk_room_(std::numeric_limits<std::size_t>::max()),
      free_space_call_(&read_free_space),
      write_call_(&::pwrite),
      read_call_(&::pread),
      resident_call_(&pages_resident) {
  NativeLock lock(where_->mutex);
  std::error_code error;
  where_->directory = std::filesystem::temp_directory_path(error);
  if (error) where_->directory = "/tmp";
}

// The closer's thread reads the disk's room into the shares: it ends first.
Spool::~Spool() { closer_.reset(); }

void Spool::configure(const SpoolSettings& settings, bool log) {
  {
    NativeLock lock(where_->mutex);
    where_->directory = settings.directory;
    where_->bounds = {settings.total_bytes, settings.per_key_bytes(), settings.per_user_bytes(),
                      settings.unverified_bytes()};
  }
  // A directory elsewhere: its disk's room, not the last one's.
  disk_room_.store(std::numeric_limits<std::size_t>::max(), std::memory_order_relaxed);
  read_disk_room();
  if (!log) return;
  spool_shed().set_bound(settings.total_bytes / kMiB, "MiB",
                         settings.total_from_setting ? std::string() : std::string("unset: a quarter of the free space"));
  try {
    logger("runtime")->info(
        "Spool for bytes waiting on slow peers: {} (VESK_SPOOL_DIR), {} MiB ({}; {} MiB free at start; less while "
        "its disk has less room); while others wait, one client key may hold {} MiB of it "
        "(VESK_MEMORY_KEY_SHARE_PERCENT = {}), callers without a verified key {} MiB in all",
        settings.directory.string(), settings.total_bytes / kMiB,
        settings.total_from_setting ? "VESK_SPOOL_MB" : "VESK_SPOOL_MB unset: a quarter of the free space",
        settings.free_at_start / kMiB, settings.per_key_bytes() / kMiB, settings.key_share_percent,
        settings.unverified_bytes() / kMiB);
  } catch (...) {
  }
}

std::filesystem::path Spool::directory() const {
  NativeLock lock(where_->mutex);
  return where_->directory;
}

void Spool::set_limits(std::size_t total_bytes, std::size_t per_key_bytes, std::size_t per_user_bytes,
                       std::size_t unverified_bytes) noexcept {
  {
    NativeLock lock(where_->mutex);
    where_->bounds = {total_bytes, per_key_bytes, per_user_bytes, unverified_bytes};
  }
  apply_bounds();
}

void Spool::apply_bounds() noexcept {
  // Under the lock, so a reading applied after another never leaves the
  // earlier one's bounds in place.
  NativeLock lock(where_->mutex);
  const Where::Bounds set = where_->bounds;
  const std::size_t room = disk_room_.load(std::memory_order_relaxed);
  if (room >= set.total) {
    shares_.set_limits(set.total, set.per_key, set.per_user, set.unverified);
    return;
  }
  // Each bound cut as `room` cuts the total (all of `room` for one as large as the total).
  shares_.set_limits(room, in_proportion(set.per_key, set.total, room), in_proportion(set.per_user, set.total, room),
                     in_proportion(set.unverified, set.total, room));
}

void Spool::read_disk_room() noexcept {
  // What the files hold is the spool's room too: a full disk holding them
  // leaves the spool what they hold. Read with the free space and no write
  // ending in between, so neither is counted twice (a few tries, then what
  // the files held before).
  std::uint64_t held = 0;
  std::size_t free = 0;
  try {
    const std::filesystem::path where = directory();
    for (int tries = 0; tries < 3; ++tries) {
      held = on_disk();
      if (!free_space_call_.load(std::memory_order_relaxed)(where, free)) return;
      if (on_disk() == held) break;
    }
  } catch (...) {
    return;
  }
  disk_room_.store(static_cast<std::size_t>(std::min<std::uint64_t>(held + free, kUnbounded)),
                   std::memory_order_relaxed);
  apply_bounds();
}

void Spool::look_at_disk_room() noexcept {
  if (room_asked_.due()) closer_->ask_reading();
}

void Spool::set_free_space_call(FreeSpaceCall call) noexcept {
  free_space_call_.store(call != nullptr ? call : &read_free_space);
}

SpoolFile Spool::create(MemoryOwner owner, HeldFor kind, DescriptorSlot slot) {
  return open(SpoolFile(), owner, kind, std::move(slot));
}

SpoolFile Spool::open(SpoolFile admitted, MemoryOwner owner, HeldFor kind, DescriptorSlot slot) {
  if (admitted.is_open()) throw std::logic_error("a spool file made twice");
  if (admitted.spool_ != this) {
    // The memory budget's admission of new work: refused while the spool is
    // full, or while the owner holds its share and others wait.
    look_at_disk_room();
    if (const PermitRefusal refusal = shares_.admit(owner); refusal != PermitRefusal::none) {
      shares_.report_refusal(kind, refusal);
      refuse(refusal);
    }
    admitted = SpoolFile(*this, -1, Permit(kind, owner, *this), {});
  }
  const std::filesystem::path where = directory();
  int fd = -1;
  try {
    fd = run_blocking(Lane::spool, [&] {
      try {
        return open_unlinked(where);
      } catch (const std::system_error& e) {
        // The directory went (cleaned away, or a test's removed): made again.
        if (e.code().value() != ENOENT) throw;
        try {
          make_private_directory(where);
        } catch (const VeskException&) {
          throw e;  // what the file met is the cause told
        }
        return open_unlinked(where);
      }
    });
  } catch (const std::system_error& e) {
    // The process is at its open-files limit: busy, as a full spool is,
    // never a failure of the request.
    if (e.code().value() == EMFILE || e.code().value() == ENFILE) refuse_open_files(e.what());
    refuse_disk_failure(e.code().value(), "make a file in");
  }
  admitted.fd_ = fd;
  admitted.slot_ = std::move(slot);
  return admitted;
}

PermitRefusal Spool::admit_declared(SpoolFile& admitted, MemoryOwner owner, std::uint64_t bytes,
                                    HeldFor kind) noexcept {
  look_at_disk_room();
  const auto whole = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, MemoryBudget::kWholeBudget));
  // One that can never fit is told so (413) before anything busy.
  PermitRefusal refusal = shares_.admit_whole(owner, whole);
  if (refusal != PermitRefusal::none) {
    shares_.report_refusal(kind, refusal);
    return refusal;
  }
  // Its own part is taken now, against the spool's room alone (a body's
  // growth, admit_growth): refused only when others took that room since,
  // and then counted there.
  Permit room(kind, owner, *this);
  refusal = room.try_grow(std::min(whole, shares_.room_within_share(owner)));
  if (refusal == PermitRefusal::none) admitted = SpoolFile(*this, -1, std::move(room), {});
  return refusal;
}

PermitRefusal Spool::admit_growth(MemoryOwner owner, HeldFor kind, std::size_t bytes, std::size_t held_after) noexcept {
  // A body's file was admitted at its start (its head, or when it was made),
  // its share weighed then: it grows against the spool's room alone. An
  // answer's is written whole as it is made, so its growth is its admission.
  if (kind == HeldFor::request_body) return shares_.admit_growth_of_admitted(owner, kind, bytes, held_after);
  return shares_.admit_growth(owner, kind, bytes, held_after);
}

void Spool::take(MemoryOwner owner, HeldFor kind, std::size_t bytes) noexcept { shares_.take(owner, kind, bytes); }

void Spool::give_back(MemoryOwner owner, HeldFor kind, std::size_t bytes) noexcept {
  shares_.give_back(owner, kind, bytes);
}

void Spool::refuse(PermitRefusal refusal) const { shares_.refuse(refusal); }

void Spool::refuse_disk_failure(int error, std::string_view doing) const {
  const bool full = error == ENOSPC || error == EDQUOT;
  spool_shed().count_refusal();
  // The cause as the disk gave it, at most every 10 s unless it is a new
  // one: a full disk is told apart from the spool's own bound, and a
  // directory that refuses files (read-only, its permissions) from both.
  if (last_disk_error_.exchange(error, std::memory_order_relaxed) != error) disk_failures_.open();
  if (const std::size_t refused = disk_failures_.count(); refused > 0) {
    try {
      logger("runtime")->warn("Spool could not {} {} (VESK_SPOOL_DIR): {}; {} refused since the last report", doing,
                              directory().string(), std::error_code(error, std::generic_category()).message(), refused);
    } catch (...) {
    }
  }
  throw WorkRefused(std::string(full ? kDiskFullText : kDiskFailureText), StopReason::memory_full);
}

void Spool::set_write_call(WriteCall call) noexcept {
  write_call_.store(call != nullptr ? call : &::pwrite);
}

void Spool::set_read_call(ReadCall call) noexcept { read_call_.store(call != nullptr ? call : &::pread); }

void Spool::set_resident_call(ResidentCall call) noexcept {
  resident_call_.store(call != nullptr ? call : &pages_resident);
}

void Spool::refuse_open_files(std::string_view cause) const {
  shedding_point(ShedAt::spool_files).count_refusal();
  if (const std::size_t refused = files_refused_.count(); refused > 0) {
    try {
      logger("runtime")->warn("No descriptor to spare for a spool file ({}): {} refused since the last report", cause,
                              refused);
    } catch (...) {
    }
  }
  throw WorkRefused(std::string(kOpenFilesText), StopReason::permits_taken);
}

void Spool::close_later(int fd, DescriptorSlot slot, std::uint64_t bytes) noexcept {
  closer_->hand(fd, std::move(slot), bytes);
}

Spool& spool() {
  // Never destroyed: a file may be given back while the process exits.
  static auto* the_spool = new Spool();
  return *the_spool;
}

void configure_spool(const SpoolSettings& settings) { spool().configure(settings); }

std::string_view spool_refusal_text(PermitRefusal refusal) noexcept { return spool().shares().refusal_text(refusal); }

}  // namespace vesk::host::runtime
