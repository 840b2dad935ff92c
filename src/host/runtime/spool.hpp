#pragma once
// Where bytes that wait on a slow peer wait: on disk, not in memory. A body
// still arriving past its small in-memory piece, an answer its reader is not
// taking, go to a spool file, and the memory they would have held is never
// taken. A peer that stalls or trickles then holds its connection and some
// disk until its own timeout, and no one's memory, so no rule about who may
// keep memory while a peer is slow is needed.
//
// The spool is one directory (VESK_SPOOL_DIR) and one budget of bytes
// (VESK_SPOOL_MB), shared between keys, users and unverified addresses by the
// very rule the memory budget shares memory by (the same arithmetic, a
// MemoryBudget of its own counting disk bytes, refusing in the spool's
// names): a key may use all of it while no one else waits, and its share
// (VESK_MEMORY_KEY_SHARE_PERCENT) while another key waits for the spool's
// room now (a refusal answered at once waits for nothing). The bound
// is the room the disk really has when that is less: what the spool's
// files hold plus what the disk has free, read when set and again at most a
// second after an admission finds the reading older, after files are closed
// and after a write the disk refused for want of space; the shares follow
// in proportion.
//
// The shares weigh new work: a new file, and a body of a declared length,
// which is admitted once, at its head (admit_declared), before any of it
// is kept: refused then, or let in when all of it fits beside what the
// spool holds, taking at once the part of it within its owner's share
// (that part is its own, never refused on the way, whoever comes after).
// What it writes past that part, and what any body's file writes past what
// it holds, is charged as it is written against the spool's room alone,
// never a share: an admitted body is refused as it grows only when the
// spool is full for real, and two owners each past its share while the
// other waits never stop each other's growth for good (at the full spool
// the one refused gives its room back and the other goes on). A length
// declared and never sent thus holds no more than its owner's share. Past
// a bound, or when the disk itself fails a file (full, read-only, its
// permissions: any failure to make or write one), the spool refuses:
// WorkRefused (memory_full, 503 with Retry-After;
// memory_never_fits, 413, for one file larger than the whole spool) whose text
// names the setting, counted at the spool's load-shedding point
// (ShedAt::spool_bytes), the disk's own cause logged. A refused append leaves
// the file as it was: nothing is ever handed on torn.
//
// Files are made unlinked (O_TMPFILE, or created and unlinked at once where
// the file system lacks it), so whatever becomes of the process, a crash
// included, nothing is left in the directory.
//
// Every call that touches the disk runs on the spool's lane (Lane::spool,
// which never refuses: a transfer under way is never cut for want of a
// thread) through run_blocking: from a fiber it waits as a fiber waits, on a
// plain thread (a lane's, a test's) it runs where it is. Call them from a
// fiber or a lane, never from a socket share's handler: there, start a job on
// the executor and post the outcome back. Three calls are for the socket
// share itself: admit_declared(), which only counts (a new reading of the
// disk's room it asks of the closer's thread), resident(), which asks the
// page cache and reads nothing, and send_to(), which sends a range it found
// in memory without waiting for the disk; a range not in memory is
// load()ed on the lane first.
//
// Use:
//
//   SpoolFile file = spool().create(owner, HeldFor::request_body);   // may throw WorkRefused
//   // or, for a body of a declared length, admitted at its head and opened with its first piece:
//   //   SpoolFile room;
//   //   if (spool().admit_declared(room, owner, length, HeldFor::request_body) != PermitRefusal::none) ...
//   //   SpoolFile file = spool().open(std::move(room), owner, HeldFor::request_body);
//   file.append(bytes);            // charged first, then written; WorkRefused when full
//   std::string whole = file.read(0, file.size());   // the caller counts that memory
//   // or, for an answer, from the socket's own thread, once the range is in memory:
//   //   if (!file.resident(offset, window)) file.load(offset, window);   // load: on the lane
//   //   std::size_t sent = file.send_to(socket_fd, offset, window);
//
// A SpoolFile is movable and gives back its bytes when it goes; its
// descriptor is closed off the carriers (freeing a large file's blocks is
// disk work too). A file made with a DescriptorSlot counts in its holder's
// count of descriptors until that close: a server's connections count
// their spool files with their sockets against the connection cap. With no
// descriptor to spare (the cap's slot refused, or the process at its
// open-files limit) a file is refused as a full spool is: WorkRefused
// (permits_taken, 503 with Retry-After) naming the setting, counted at
// ShedAt::spool_files.

#include "host/runtime/descriptor_count.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/rate_gate.hpp"
#include "host/runtime/permit.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vesk::host {
class ConfigService;
}

namespace vesk::host::runtime {

// Read once at start. total_bytes is VESK_SPOOL_MB: bytes all spool files
// may hold together. Default: a quarter of the space free in the
// directory's file system at start (kDefaultFreePart), at least 64 MiB. The
// memory budget's percentages split the spool the same way.
struct SpoolSettings : ShareSettings {
  // VESK_SPOOL_DIR: where spool files are made (unlinked from the start).
  // Default: "spool" inside VESK_DATA_DIR (./data/spool).
  std::filesystem::path directory;
  // Whether total_bytes came from VESK_SPOOL_MB, and the free space seen at
  // start: both for the start-up line.
  bool total_from_setting = false;
  std::size_t free_at_start = 0;

  static constexpr std::size_t kDefaultFreePart = 4;  // one part in this many of the free space

  // Makes the directory (mode 0700) when missing and reads its free space
  // for the default. Throws VeskException naming the setting for a bad value
  // or a directory that cannot be made.
  [[nodiscard]] static SpoolSettings from_config(const ConfigService& config, const MemoryBudgetSettings& memory);
};

class Spool;

// One unlinked file of the spool, charged against its owner's share of the
// spool as it grows. Not thread-safe: one holder at a time (it moves).
class SpoolFile {
 public:
  SpoolFile() noexcept = default;
  SpoolFile(SpoolFile&& other) noexcept;
  SpoolFile& operator=(SpoolFile&& other) noexcept;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  // Gives back its bytes at once; its descriptor is closed by the spool's
  // closer thread, never here.
  ~SpoolFile();

  [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return is_open(); }
  // Bytes appended so far.
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  // Whom the bytes count against, and from now on against `owner` (what
  // exists: never refused).
  [[nodiscard]] MemoryOwner owner() const noexcept { return charged_.owner(); }
  void move_to(MemoryOwner owner) noexcept { charged_.move_to(owner); }

  // Writes `bytes` at the end, on the lane, charging first what passes the
  // room the file holds (what was written to it, or the room a declared
  // body was admitted with): a request body's file against the spool's room
  // alone, an answer's against its owner's share too while others wait.
  // WorkRefused when the spool has no room for them or the disk fails the
  // write (refuse_disk_failure): the file then holds what it held before,
  // and charges what it charged. std::system_error for any other failure.
  void append(std::string_view bytes);
  // `length` bytes from `offset` (fewer past the end), read on the lane.
  [[nodiscard]] std::string read(std::uint64_t offset, std::size_t length) const;
  // Appends `out` the `length` bytes from `offset`, on the lane.
  void read_into(std::string& out, std::uint64_t offset, std::size_t length) const;

  // Whether the `length` bytes from `offset` are in memory now (the page
  // cache), so that reading them waits for no disk: asked of the kernel,
  // reading nothing, on any thread. The pages may go again later: ask anew
  // after a wait.
  [[nodiscard]] bool resident(std::uint64_t offset, std::size_t length) const noexcept;
  // Reads the `length` bytes from `offset` into the page cache, waiting for
  // the disk on the lane, and keeps none of them: what resident() said was
  // not in memory then sends without a disk wait. std::system_error when
  // the disk fails.
  void load(std::uint64_t offset, std::size_t length) const;
  // sendfile(2) of up to `length` bytes from `offset` to `socket_fd`, a
  // non-blocking socket: it never waits for the peer, and waits for no disk
  // for a range resident() or load() found in memory, so the socket's own
  // thread may call it for such a range; any other waits on the lane.
  // Returns what the kernel took; 0 when the socket takes nothing now
  // (EAGAIN). std::system_error for a failure (a peer gone: EPIPE,
  // ECONNRESET).
  [[nodiscard]] std::size_t send_to(int socket_fd, std::uint64_t offset, std::size_t length) const;
  // The descriptor, for splice(2) and the like, on the lane only.
  [[nodiscard]] int fd() const noexcept { return fd_; }

  // Drops what was appended (the file is empty again) and gives its bytes
  // back, keeping the descriptor for reuse; on the lane.
  void clear();

 private:
  friend class Spool;
  SpoolFile(Spool& spool, int fd, Permit charged, DescriptorSlot slot) noexcept;
  void close_now() noexcept;

  Spool* spool_ = nullptr;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  Permit charged_;
  DescriptorSlot slot_;  // where the descriptor counts, until it is closed
};

class Spool final : public PermitPool {
 public:
  // An unconfigured spool: files in the system's temporary directory, no
  // bound but the disk (what tests and tools get unless they configure one).
  Spool();
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // New directory and bounds (what is charged stays charged); logs the
  // start-up line and sets the shedding point's bound when `log` is set.
  void configure(const SpoolSettings& settings, bool log = true);
  // New bounds alone, as MemoryBudget::set_limits takes them (tests); a
  // disk with less room bounds them still.
  void set_limits(std::size_t total_bytes, std::size_t per_key_bytes, std::size_t per_user_bytes,
                  std::size_t unverified_bytes = MemoryBudget::kWholeBudget) noexcept;
  // The share arithmetic the spool is charged through, over disk bytes: the
  // memory budget's own, refusing in the spool's names.
  [[nodiscard]] MemoryBudget& shares() noexcept { return shares_; }

  // A new empty file, charged against `owner` as `kind` (HeldFor::request_body
  // for a body, HeldFor::answer for an answer). Made on the lane. WorkRefused
  // when the spool has no room for `owner` now (nothing held yet, so only
  // while its share binds and it holds it all), or when the directory
  // refuses a file (refuse_disk_failure). `slot` counts the file's
  // descriptor where its holder counts them, until it is closed; with the
  // process at its open-files limit the file is refused as
  // refuse_open_files() refuses it.
  [[nodiscard]] SpoolFile create(MemoryOwner owner, HeldFor kind, DescriptorSlot slot = {});
  // Makes the file of `admitted`, a room admit_declared() gave: it keeps
  // that room and is not admitted again (the body's one admission was at
  // its head), only refused for want of a descriptor or by the disk, as
  // create() is. Given an empty SpoolFile, create(owner, kind, slot).
  [[nodiscard]] SpoolFile open(SpoolFile admitted, MemoryOwner owner, HeldFor kind, DescriptorSlot slot = {});

  [[nodiscard]] std::filesystem::path directory() const;
  [[nodiscard]] std::size_t total_bytes() const noexcept { return shares_.total_bytes(); }
  [[nodiscard]] std::size_t used() const noexcept { return shares_.used(); }
  [[nodiscard]] std::size_t used_by_key(std::size_t key_bucket) const noexcept { return shares_.used_by_key(key_bucket); }
  [[nodiscard]] std::size_t used_by_user(std::size_t user_bucket) const noexcept {
    return shares_.used_by_user(user_bucket);
  }
  // A caller that sleeps for the spool's room is among its waiters, which
  // make its shares bind, for as long as it sleeps.
  [[nodiscard]] MemoryBudget::Waiting wait_for_room(MemoryOwner owner) noexcept { return shares_.wait_for_room(owner); }
  // The one admission of a file of `bytes` declared at its start (a body's
  // length), before any of it comes: a refusal, counted and logged as the
  // spool's, when it can never fit, when the owner holds past its share
  // while others wait (or would with this), or when all of it does not fit
  // beside what the spool holds now. Admitted, `admitted` holds the part of
  // it within the owner's share (MemoryBudget::room_within_share), taken
  // now, for open() to make the file with; the rest is charged as it is
  // written, refused only by a spool full for real.
  [[nodiscard]] PermitRefusal admit_declared(SpoolFile& admitted, MemoryOwner owner, std::uint64_t bytes,
                                             HeldFor kind) noexcept;

  // PermitPool: what SpoolFile's charge goes through, the memory budget's
  // arithmetic over disk bytes. A refusal is counted at ShedAt::spool_bytes
  // and logged at most every 10 s.
  [[nodiscard]] PermitRefusal admit_growth(MemoryOwner owner, HeldFor kind, std::size_t bytes,
                                           std::size_t held_after) noexcept override;
  void take(MemoryOwner owner, HeldFor kind, std::size_t bytes) noexcept override;
  void give_back(MemoryOwner owner, HeldFor kind, std::size_t bytes) noexcept override;
  [[noreturn]] void refuse(PermitRefusal refusal) const override;

  // Counts a refusal for a disk that failed to `doing` ("make a file in",
  // "write to") the directory with `error` (errno: ENOSPC for a full disk,
  // EROFS, EACCES, EIO...), logs that cause, and throws WorkRefused: 503 with
  // Retry-After, naming VESK_SPOOL_DIR.
  [[noreturn]] void refuse_disk_failure(int error, std::string_view doing) const;
  // Counts a refusal for want of a descriptor at ShedAt::spool_files, logs
  // `cause` at most every 10 s, and throws its WorkRefused (503 with
  // Retry-After, naming the setting).
  [[noreturn]] void refuse_open_files(std::string_view cause) const;

  // Closes `fd`, a file of `bytes` written, off the carriers and lanes, on
  // the spool's closer thread, then lets `slot` go.
  void close_later(int fd, DescriptorSlot slot = {}, std::uint64_t bytes = 0) noexcept;

  // Bytes written to the spool's files and not yet freed by their close.
  [[nodiscard]] std::uint64_t on_disk() const noexcept { return on_disk_.load(std::memory_order_relaxed); }
  // Reads the free space of the spool's disk now, and bounds the spool by
  // the room it has (what its files hold and what is free) when that is
  // less than its setting. Asks the disk: on the lane, the closer's thread
  // or a plain thread, never a carrier or a socket share. A reading that
  // fails keeps the last one.
  void read_disk_room() noexcept;
  // The call the disk's free space is read with: statvfs(3)'s room for an
  // unprivileged writer, unless a test hands in one that plays a smaller or
  // fuller disk (null: statvfs again). False when it cannot tell.
  using FreeSpaceCall = bool (*)(const std::filesystem::path& directory, std::size_t& free);
  void set_free_space_call(FreeSpaceCall call) noexcept;

  // The call files are written with: pwrite(2), unless a test hands in one
  // that fails as a full disk does (null: pwrite again).
  using WriteCall = ssize_t (*)(int fd, const void* bytes, std::size_t count, off_t offset);
  void set_write_call(WriteCall call) noexcept;
  [[nodiscard]] WriteCall write_call() const noexcept { return write_call_.load(std::memory_order_relaxed); }
  // The calls files are read with, and asked whether a range is in memory
  // with: pread(2) and pages_resident (page_cache.hpp), unless a test hands
  // in ones that play a cold disk and see where it is read (null: the usual
  // ones again).
  using ReadCall = ssize_t (*)(int fd, void* bytes, std::size_t count, off_t offset);
  using ResidentCall = bool (*)(int fd, off_t offset, std::size_t length);
  void set_read_call(ReadCall call) noexcept;
  void set_resident_call(ResidentCall call) noexcept;
  [[nodiscard]] ReadCall read_call() const noexcept { return read_call_.load(std::memory_order_relaxed); }
  [[nodiscard]] ResidentCall resident_call() const noexcept { return resident_call_.load(std::memory_order_relaxed); }

 private:
  // A file counts what it writes and frees on disk (on_disk_).
  friend class SpoolFile;
  struct Closer;
  struct Where;
  std::unique_ptr<Where> where_;
  // The bounds set, and the shares' bounds as the disk's room cuts them.
  void apply_bounds() noexcept;
  // At an admission: asks the closer's thread for a new reading of the
  // disk's room when the last is a second old.
  void look_at_disk_room() noexcept;
  // The closer closed a file of `bytes`: the disk has them free again.
  void closed(std::uint64_t bytes) noexcept { on_disk_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::unique_ptr<Closer> closer_;
  // The share arithmetic of the memory budget, over disk bytes.
  MemoryBudget shares_;
  std::atomic<std::uint64_t> on_disk_{0};
  // What the spool's files held plus what was free at the last reading of
  // the disk (unbounded until the first), and when a reading was last asked for.
  std::atomic<std::size_t> disk_room_;
  RateGate room_asked_{std::chrono::seconds(1)};
  std::atomic<FreeSpaceCall> free_space_call_;
  mutable RefusalTally disk_failures_{std::chrono::seconds(10)};
  mutable std::atomic<int> last_disk_error_{0};
  mutable RefusalTally files_refused_{std::chrono::seconds(10)};
  std::atomic<WriteCall> write_call_;
  std::atomic<ReadCall> read_call_;
  std::atomic<ResidentCall> resident_call_;
};

// The process's spool: unbounded in the temporary directory until the server
// configures it (configure_spool).
[[nodiscard]] Spool& spool();
void configure_spool(const SpoolSettings& settings);

// The text a spool refusal answers with (names the setting).
[[nodiscard]] std::string_view spool_refusal_text(PermitRefusal refusal) noexcept;

}  // namespace vesk::host::runtime
