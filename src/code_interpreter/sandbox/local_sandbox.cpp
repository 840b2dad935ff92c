#include "code_interpreter/sandbox/local_sandbox.hpp"

#include "code_interpreter/sandbox/beneath.hpp"
#include "code_interpreter/sandbox/inotify_watch.hpp"
#include "host/cgroup/run_cgroup.hpp"
#include "host/config_service.hpp"
#include "host/left_over.hpp"
#include "host/logging.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/counted_permits.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/mutex.hpp"
#include "utils/process.hpp"
#include "utils/seccomp_filter.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vesk::code_interpreter::sandbox {

using host::cgroup::RunCgroup;
using host::cgroup::RunCgroupLimits;

// The runs at once. A permit bounds how many run and gives them to keys and
// their users in turns (CountedPermits); each run also holds one of as many
// places, whose index picks the run's user. Places are handed out in turn,
// not lowest first: the processes of a run that just ended (killed, or
// orphans not yet reaped by init) still count against that user's process
// limit for a moment.
class RunPlaces {
 public:
  explicit RunPlaces(int count)
      : permits_(host::runtime::ShedAt::sandbox_runs, "code executions", static_cast<std::size_t>(count)),
        taken_(static_cast<std::size_t>(count), false) {}

  [[nodiscard]] host::runtime::CountedPermits& permits() noexcept { return permits_; }

  // A free place: there is one for every permit, and its holder holds one.
  int take() {
    std::lock_guard lock(mutex_);
    for (std::size_t step = 0; step < taken_.size(); ++step) {
      const std::size_t i = (next_ + step) % taken_.size();
      if (!taken_[i]) {
        taken_[i] = true;
        next_ = i + 1;
        return static_cast<int>(i);
      }
    }
    throw std::logic_error("a sandbox run holds a permit but finds no free place");
  }

  void give_back(int index) {
    std::lock_guard lock(mutex_);
    taken_[static_cast<std::size_t>(index)] = false;
  }

 private:
  host::runtime::CountedPermits permits_;
  host::runtime::ThreadMutex mutex_;
  std::vector<bool> taken_ VESK_GUARDED_BY(mutex_);
  std::size_t next_ VESK_GUARDED_BY(mutex_) = 0;
};

namespace {

using utils::ProcessOutcome;
using utils::ProcessSpec;
using utils::run_process;
using utils::build_seccomp_program;
using utils::memory_file;

constexpr std::string_view kFilesDir = "/files";
constexpr const char* kProgramPath = "/run/code/main.py";
constexpr gid_t kNobody = 65534;
// The first user id of runs: far above any account or container range.
constexpr long kFirstRunUid = 1879048192;

}  // namespace

unsigned long positive_setting(const host::ConfigService& config, const char* key, unsigned long fallback,
                               unsigned long unit) {
  long value = config.get_int(key, static_cast<long>(fallback / unit));
  if (value <= 0) throw std::invalid_argument(std::string(key) + " must be a positive number");
  return static_cast<unsigned long>(value) * unit;
}

namespace {

// Where a path the running code sees lies below the run directory. The run
// directory is the working directory and /files; any other absolute path is
// placed inside it as well (and mounted back at its own place for the run).
std::string host_relative(std::string_view path) {
  if (path == kFilesDir) return "";
  if (path.starts_with(std::string(kFilesDir) + "/")) return clean_relative_path(path.substr(kFilesDir.size() + 1));
  return clean_relative_path(path);
}

bool mounted_elsewhere(std::string_view path) {
  return path.starts_with("/") && path != kFilesDir && !path.starts_with(std::string(kFilesDir) + "/");
}

// The places of the run's own system that a folder of the run cannot be
// mounted at or below: links (bubblewrap refuses to mount onto one or
// through one), the read-only system tree, the kernel's files, the devices
// (remounted read-only once the run's folders are in place: whether a folder
// mounted below them stays writable depends on the bubblewrap at hand) and
// the place of the program the run starts.
constexpr std::array<std::string_view, 8> kSystemPlaces{"usr",  "bin", "lib", "lib64",
                                                        "sbin", "proc", "dev", "run/code"};

// The system place a folder at `relative` (as host_relative gives it) would
// land on, if any.
std::optional<std::string_view> system_place_of(std::string_view relative) {
  for (const std::string_view place : kSystemPlaces) {
    if (relative == place || (relative.starts_with(place) && relative.substr(place.size()).starts_with('/'))) {
      return place;
    }
  }
  return std::nullopt;
}

// The name a file handed in gets in the run directory: its last part.
std::string upload_name(const std::string& filename) {
  std::string name = filename.substr(filename.find_last_of('/') + 1);
  if (name.empty() || name == "." || name == "..") throw std::invalid_argument("attachment without a file name");
  return name;
}

// The last line of what Python wrote to stderr: the exception's type and message.
std::string last_line(const std::string& text) {
  std::size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return {};
  std::size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The process limit counts every task of the user. A run that keeps the
// server's own user (server not root) must leave room for the server's threads.
unsigned long threads_of_this_process() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Field 20, counted after the command name, which may hold blanks.
  std::size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream fields(text.substr(at + 2));
  std::string field;
  for (int i = 3; i <= 20 && fields >> field; ++i) {
    if (i == 20) return std::strtoul(field.c_str(), nullptr, 10);
  }
  return 0;
}

// A run's permit and its place among those running at once; both are given
// back when the run ends, the place first, so that whoever takes the permit
// next finds a place free.
class RunPlace {
 public:
  RunPlace(std::shared_ptr<RunPlaces> places, host::runtime::FairQueue::Unit permit)
      : places_(std::move(places)), permit_(std::move(permit)), index_(places_->take()) {}
  RunPlace(RunPlace&&) noexcept = default;
  ~RunPlace() { release(); }
  RunPlace(const RunPlace&) = delete;
  RunPlace& operator=(const RunPlace&) = delete;
  RunPlace& operator=(RunPlace&&) = delete;
  [[nodiscard]] int index() const noexcept { return index_; }
  void release() noexcept {
    // The place first, so the waiter the permit goes to finds one free.
    if (places_) places_->give_back(index_);
    permit_.release();
    places_.reset();
  }

 private:
  std::shared_ptr<RunPlaces> places_;  // before the permit: its pool lives there
  host::runtime::FairQueue::Unit permit_;
  int index_;
};

// Mounts a file system in memory of `bytes` on `directory`: the run's files
// then count against that size, not the host's disk.
void mount_sized(const std::filesystem::path& directory, unsigned long bytes) {
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("vesk-sandbox", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "mount the run directory");
  }
}

// The run directory and what the run left in it, a tree as deep as the run
// made it, which a walk by paths would pay for by the square of its depth.
void remove_run_directory(const std::filesystem::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open the run directory");
  try {
    remove_contents_beneath(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (::rmdir(directory.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "remove the run directory");
}

constexpr std::string_view kRunKind = "vesk-sandbox-";

// What runs of servers that ended without cleaning up (a crash, kill -9) left:
// their run directories, mounted or not, and their control groups. Logged
// with the counts.
void remove_left_over_runs(const std::filesystem::path& work_root, const CgroupPlaces& cgroups) {
  std::size_t directories = 0;
  for (const auto& directory : host::left_over_entries(work_root, kRunKind)) {
    // A size-capped one is a mount of its own; its memory goes with the unmount.
    if (::umount2(directory.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != EPERM) {
      host::logger("code_interpreter")->warn("Could not unmount left-over run directory {}: {}", directory.string(),
                                             std::strerror(errno));
    }
    try {
      remove_run_directory(directory);
      ++directories;
    } catch (const std::system_error& error) {
      host::logger("code_interpreter")->warn("Could not remove left-over run directory {}: {}", directory.string(),
                                             error.what());
    }
  }
  const std::size_t groups = RunCgroup::remove_left_over(cgroups, kRunKind);
  host::logger("code_interpreter")
      ->info("Local sandbox: removed {} run directories and {} control groups left by servers that ended", directories,
             groups);
}

// Whether run directories can be mounts: only root may, and not in every container.
bool can_mount_sized(const std::filesystem::path& work_root) {
  if (::geteuid() != 0) return false;
  std::string pattern = (work_root / "vesk-sandbox-probe-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  bool mounted = true;
  try {
    mount_sized(pattern, 1 << 20);
    ::umount2(pattern.c_str(), MNT_DETACH);
  } catch (const std::system_error&) {
    mounted = false;
  }
  ::rmdir(pattern.c_str());
  return mounted;
}

// Runs are started in a directory made below VESK_SANDBOX_DIR, which the run
// users must be able to enter: otherwise bubblewrap refuses every run, each
// answered with its error. Found once, at start, by entering it as the first
// run user (the others differ only in their id, which owns nothing).
void check_work_root(const LocalSandboxSettings& settings) {
  const std::string root = settings.work_root.string();
  std::error_code error;
  if (!std::filesystem::is_directory(settings.work_root, error)) {
    throw std::runtime_error("VESK_SANDBOX_DIR (" + root + ") is not a directory");
  }
  if (::access(root.c_str(), W_OK | X_OK) != 0) {
    throw std::runtime_error("VESK_SANDBOX_DIR (" + root + ") is not writable by the server: " + std::strerror(errno));
  }
  if (!settings.uid) return;
  ProcessSpec probe;
  probe.argv = {settings.python_path, "-I", "-S", "-c", "import os, sys; os.chdir(sys.argv[1])", root};
  probe.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  probe.uid = settings.uid;
  probe.gid = settings.gid;
  const ProcessOutcome outcome = host::runtime::run_blocking([&] { return run_process(probe); });
  if (outcome.exit_code != 0) {
    throw std::runtime_error("VESK_SANDBOX_DIR (" + root + ") cannot be entered by the run users (user " +
                             std::to_string(*settings.uid) + ", group " + std::to_string(settings.gid.value_or(kNobody)) +
                             "): " + last_line(outcome.stderr_text));
  }
}

class LocalSandbox final : public Sandbox {
 public:
  LocalSandbox(const LocalSandboxSettings& settings, const std::string& seccomp_program,
               std::shared_ptr<const CgroupPlaces> cgroups, bool sized_directory, RunPlace place)
      : settings_(settings), seccomp_program_(seccomp_program), cgroups_(std::move(cgroups)), place_(std::move(place)) {
    if (settings_.uid) uid_ = *settings_.uid + static_cast<uid_t>(place_.index());
    // Making the run directory (and mounting its size) waits on the disk: on the sandbox lane.
    // The place stays with the fiber, which gives it back if this throws.
    host::runtime::run_blocking(host::runtime::Lane::sandbox, [&] {
      // Named for this process (its control group takes the same name), so
      // that a server starting after a crash can tell it is left over.
      std::string pattern = (settings_.work_root / (host::owned_name_prefix(kRunKind) + "XXXXXX")).string();
      if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "create the run directory");
      }
      directory_ = pattern;
      if (sized_directory) {
        try {
          mount_sized(directory_, settings_.disk_bytes);
        } catch (...) {
          remove_run();
          throw;
        }
        mounted_ = true;
      }
      root_fd_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (root_fd_ < 0 || (uid_ && ::fchown(root_fd_, *uid_, owner_gid()) != 0)) {
        int error = errno;
        remove_run();
        throw std::system_error(error, std::generic_category(), "prepare the run directory");
      }
    });
  }

  ~LocalSandbox() override { terminate(); }

  ExecutionResult execute_code(const std::string& code, int timeout_seconds,
                               const std::vector<Attachment>& files) override {
    ensure_alive();
    for (const auto& file : files) {
      write_new_file_beneath(root_fd_, upload_name(file.filename), file.data, owner_uid(), owner_gid_int());
    }

    int seccomp_fd = memory_file("vesk-seccomp", seccomp_program_);
    int program_fd = -1;
    try {
      program_fd = memory_file("vesk-program", code);
    } catch (...) {
      ::close(seccomp_fd);
      throw;
    }
    ProcessSpec spec;
    spec.argv = bwrap_arguments(seccomp_fd, program_fd);
    spec.inherited_fds = {seccomp_fd, program_fd};
    // bubblewrap's own processes stay in the sandbox as its first process:
    // they get nothing of the server's environment either.
    spec.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    spec.uid = uid_;
    if (uid_) spec.gid = owner_gid();
    spec.limits.memory_bytes = settings_.memory_bytes;
    spec.limits.cpu_seconds = static_cast<unsigned long>(timeout_seconds) + 1;
    spec.limits.processes = settings_.processes + (uid_ ? 0 : threads_of_this_process());
    spec.limits.file_size_bytes = settings_.file_size_bytes;
    spec.limits.open_files = settings_.open_files;
    spec.timeout = std::chrono::seconds(timeout_seconds);
    spec.output_limit = settings_.output_limit;

    ProcessOutcome outcome;
    bool memory_exceeded = false;
    try {
      std::optional<RunCgroup> cgroup;
      if (!cgroups_->places().empty()) {
        cgroup.emplace(*cgroups_,
                       RunCgroupLimits{settings_.memory_bytes, settings_.processes, settings_.cpu_percent},
                       directory_.filename().string());
        spec.cgroup_procs_fds = cgroup->join_fds();
      }
      // The sandbox's run blocks its thread: a fiber waits for it off its carrier.
      outcome = host::runtime::run_blocking(host::runtime::Lane::sandbox, [&] { return run_process(spec); });
      memory_exceeded = cgroup && cgroup->memory_exceeded();
    } catch (...) {
      ::close(seccomp_fd);
      ::close(program_fd);
      throw;
    }
    ::close(seccomp_fd);
    ::close(program_fd);

    ExecutionResult result;
    result.code = code;
    result.stdout_text = std::move(outcome.stdout_text);
    result.stderr_text = std::move(outcome.stderr_text);
    result.duration_ms = outcome.elapsed.count();
    if (outcome.timed_out) {
      result.status = kStatusTimeout;
      result.error = "Execution timed out after " + std::to_string(timeout_seconds) + " seconds";
    } else if (outcome.exit_code == 0) {
      result.status = kStatusSuccess;
    } else {
      result.status = kStatusError;
      if (memory_exceeded) {
        result.error = "Memory limit exceeded: the run may use " + std::to_string(settings_.memory_bytes >> 20) +
                       " MiB in all";
      } else if (outcome.signal == SIGXCPU) {
        result.error = "CPU time limit exceeded";
      } else if (outcome.signal != 0) {
        result.error = "Killed by signal " + std::to_string(outcome.signal);
      } else if (std::string line = last_line(result.stderr_text); !line.empty()) {
        result.error = line;
      } else {
        result.error = "Exited with code " + std::to_string(outcome.exit_code);
      }
    }
    if (outcome.output_truncated) result.stderr_text += "\n[output truncated]";
    return result;
  }

  void write_file(const std::string& name, const FileWriter& writer) override {
    ensure_alive();
    const std::string file = upload_name(name);
    // Making a large file is work that blocks, on the host's disk at times.
    host::runtime::run_blocking(
        [&] { write_new_file_beneath(root_fd_, file, writer, owner_uid(), owner_gid_int()); });
  }

  FileContent download_file(const std::string& path, std::uint64_t max_bytes) override {
    ensure_alive();
    return read_beneath(root_fd_, host_relative(path), max_bytes);
  }

  void make_dir(const std::string& path) override {
    ensure_alive();
    std::string relative = host_relative(path);
    if (mounted_elsewhere(path)) {
      if (const auto place = system_place_of(relative)) {
        throw SandboxRefusal("output_dirs can't name " + path + ": /" + std::string(*place) +
                                 " is part of the sandbox's own system, read-only or a link",
                             422);
      }
    }
    // Making directories waits on the disk: on the sandbox lane.
    host::runtime::run_blocking(host::runtime::Lane::sandbox,
                                [&] { make_dirs_beneath(root_fd_, relative, owner_uid(), owner_gid_int()); });
    if (mounted_elsewhere(path) && !relative.empty()) {
      std::string target = "/" + relative;
      for (const auto& [source, existing] : mounts_) {
        if (existing == target) return;
      }
      mounts_.emplace_back(relative, target);
    }
  }

  std::unique_ptr<WatchHandle> watch_dir(const std::string& path, bool recursive) override {
    ensure_alive();
    if (!inotify_) inotify_ = std::make_shared<InotifyInstance>(settings_.max_watches);
    // A new watch lists the directories it adds, which waits on the disk: on the sandbox lane.
    return host::runtime::run_blocking(host::runtime::Lane::sandbox, [&]() -> std::unique_ptr<WatchHandle> {
      return std::make_unique<InotifyWatch>(inotify_, root_fd_, host_relative(path), recursive);
    });
  }

  void terminate() override {
    inotify_.reset();
    // Unmounting and removing the run directory wait on the disk: on the sandbox lane, detached,
    // so they still happen after the requester hung up or ran out of time (a failure is logged).
    if (root_fd_ >= 0 || mounted_ || !directory_.empty()) {
      host::runtime::try_detached("removing a sandbox's run directory", [&] {
        host::runtime::run_blocking(host::runtime::Lane::sandbox, [&] { remove_run(); });
      });
    }
    place_.release();
  }

 private:
  // Closes, unmounts and removes the run directory: on the sandbox lane (or a thread that is no carrier).
  void remove_run() {
    if (root_fd_ >= 0) ::close(root_fd_);
    root_fd_ = -1;
    if (mounted_ && ::umount2(directory_.c_str(), MNT_DETACH) != 0) {
      host::logger("code_interpreter")->warn("Could not unmount run directory: {}", std::strerror(errno));
    }
    mounted_ = false;
    if (!directory_.empty()) {
      try {
        remove_run_directory(directory_);
      } catch (const std::system_error& error) {
        host::logger("code_interpreter")->warn("Could not remove run directory: {}", error.what());
      }
      directory_.clear();
    }
  }

  void ensure_alive() const {
    if (root_fd_ < 0) throw std::logic_error("sandbox already terminated");
  }
  [[nodiscard]] gid_t owner_gid() const { return settings_.gid.value_or(kNobody); }
  [[nodiscard]] int owner_uid() const { return uid_ ? static_cast<int>(*uid_) : -1; }
  [[nodiscard]] int owner_gid_int() const { return uid_ ? static_cast<int>(owner_gid()) : -1; }

  std::vector<std::string> bwrap_arguments(int seccomp_fd, int program_fd) const {
    std::vector<std::string> args = {settings_.bwrap_path};
    const auto isolation = utils::bubblewrap_isolation();
    args.insert(args.end(), isolation.begin(), isolation.end());
    args.insert(args.end(), {
        "--hostname", "sandbox",
        // The system, read-only; /etc only as far as Python and its libraries need.
        "--ro-bind", "/usr", "/usr", "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
        "--symlink", "usr/bin", "/bin", "--symlink", "usr/sbin", "/sbin",
        "--ro-bind-try", "/etc/alternatives", "/etc/alternatives", "--ro-bind-try", "/etc/ld.so.cache",
        "/etc/ld.so.cache", "--ro-bind-try", "/etc/fonts", "/etc/fonts", "--ro-bind-try", "/etc/matplotlibrc",
        "/etc/matplotlibrc", "--ro-bind-try", "/etc/localtime", "/etc/localtime",
        // Memory-backed places the run may write are sized: file systems in
        // memory escape the address-space limit.
        "--proc", "/proc", "--dev", "/dev", "--size", std::to_string(settings_.tmp_bytes), "--tmpfs", "/dev/shm",
        "--size", std::to_string(settings_.tmp_bytes), "--tmpfs", "/tmp",
        "--bind", directory_.string(), std::string(kFilesDir)});
    for (const auto& [source, target] : mounts_) {
      args.insert(args.end(), {"--bind", (directory_ / source).string(), target});
    }
    args.insert(args.end(),
                {"--chdir", std::string(kFilesDir), "--ro-bind-data", std::to_string(program_fd), kProgramPath,
                 // Last, once every mount point exists: bubblewrap's own root
                 // and /dev would otherwise be unbounded writable memory.
                 "--remount-ro", "/dev", "--remount-ro", "/",
                 "--clearenv", "--setenv", "PATH", "/usr/bin:/bin", "--setenv", "HOME", "/tmp", "--setenv", "LANG",
                 "C.UTF-8",
                 "--setenv", "MPLBACKEND", "Agg", "--setenv", "MPLCONFIGDIR", "/tmp/matplotlib", "--setenv",
                 "OPENBLAS_NUM_THREADS", "1", "--seccomp", std::to_string(seccomp_fd), "--",
                 settings_.python_path, "-I", "-u", "-B", kProgramPath});
    return args;
  }

  const LocalSandboxSettings& settings_;
  const std::string& seccomp_program_;
  std::shared_ptr<const CgroupPlaces> cgroups_;
  RunPlace place_;
  std::optional<uid_t> uid_;  // the run's own user, when the server is root
  std::filesystem::path directory_;
  bool mounted_ = false;
  int root_fd_ = -1;
  std::shared_ptr<InotifyInstance> inotify_;  // one for all of the run's watches
  std::vector<std::pair<std::string, std::string>> mounts_;  // run-directory part → place in the sandbox
};

}  // namespace

LocalSandboxSettings LocalSandboxSettings::from_config(const host::ConfigService& config) {
  LocalSandboxSettings settings;
  if (auto dir = config.find("VESK_SANDBOX_DIR"); dir && !dir->empty()) settings.work_root = *dir;
  settings.memory_bytes = positive_setting(config, "VESK_SANDBOX_MEMORY_MB", settings.memory_bytes, 1UL << 20);
  settings.processes = positive_setting(config, "VESK_SANDBOX_MAX_PROCESSES", settings.processes);
  settings.cpu_percent = positive_setting(config, "VESK_SANDBOX_CPU_PERCENT", settings.cpu_percent);
  settings.disk_bytes = positive_setting(config, "VESK_SANDBOX_DISK_MB", settings.disk_bytes, 1UL << 20);
  settings.file_size_bytes = positive_setting(config, "VESK_SANDBOX_MAX_FILE_MB", settings.file_size_bytes, 1UL << 20);
  settings.open_files = positive_setting(config, "VESK_SANDBOX_MAX_OPEN_FILES", settings.open_files);
  settings.tmp_bytes = positive_setting(config, "VESK_SANDBOX_TMP_MB", settings.tmp_bytes, 1UL << 20);
  settings.output_limit = positive_setting(config, "VESK_SANDBOX_MAX_OUTPUT_BYTES", settings.output_limit);
  settings.max_watches = positive_setting(config, "VESK_SANDBOX_MAX_WATCHES", settings.max_watches);
  settings.max_concurrent_runs =
      static_cast<int>(positive_setting(config, "VESK_SANDBOX_MAX_RUNS", static_cast<unsigned long>(settings.max_concurrent_runs)));
  if (::geteuid() == 0) {
    long uid = config.get_int("VESK_SANDBOX_UID", kFirstRunUid);
    long gid = config.get_int("VESK_SANDBOX_GID", kNobody);
    // Running callers' code as root would make every host file the sandbox
    // can see its own; refuse rather than fall back.
    if (uid <= 0) throw std::invalid_argument("VESK_SANDBOX_UID must name a user other than root");
    // One user per run at once; (uid_t)-1 means "unchanged" to the kernel.
    if (uid > 0xFFFFFFFEL - settings.max_concurrent_runs) {
      throw std::invalid_argument("VESK_SANDBOX_UID leaves no room for VESK_SANDBOX_MAX_RUNS users");
    }
    if (gid <= 0) throw std::invalid_argument("VESK_SANDBOX_GID must name a group other than root");
    settings.uid = static_cast<uid_t>(uid);
    settings.gid = static_cast<gid_t>(gid);
  }
  return settings;
}

LocalSandboxFactory::LocalSandboxFactory(LocalSandboxSettings settings)
    : settings_(std::move(settings)),
      cgroups_(std::make_shared<const CgroupPlaces>(settings_.control_groups ? CgroupPlaces::detect() : CgroupPlaces())),
      sized_directories_(can_mount_sized(settings_.work_root)),
      seccomp_program_(build_seccomp_program(!cgroups_->has("memory"))),
      places_(std::make_shared<RunPlaces>(settings_.max_concurrent_runs)) {
  for (const auto& program : {settings_.bwrap_path, settings_.python_path}) {
    if (::access(program.c_str(), X_OK) != 0) {
      throw std::runtime_error("VESK_SANDBOX=local needs " + program + " (packages bubblewrap and python3)");
    }
  }
  check_work_root(settings_);
  remove_left_over_runs(settings_.work_root, *cgroups_);
  auto log = host::logger("code_interpreter");
  log->info("Local sandbox: per-run control groups: {}; run directories {}", cgroups_->describe(),
            sized_directories_ ? "size-capped" : "on the host's disk (not size-capped: the server may not mount)");
  if (!cgroups_->has("memory")) log->warn("Local sandbox: memory is limited per process only");
}

LocalSandboxFactory::~LocalSandboxFactory() = default;

std::unique_ptr<Sandbox> LocalSandboxFactory::create(const SandboxOptions& options) {
  if (options.language != "python") {
    throw SandboxRefusal("The local sandbox runs Python only, not " + options.language + ".", 400);
  }
  if (options.additional_packages && !options.additional_packages->empty()) {
    throw SandboxRefusal(
        "additional_packages is not supported by the local sandbox: nothing is installed on the host. "
        "numpy, pandas and matplotlib are available.",
        400);
  }
  // The run's unit of the sandbox runs at once, taken in its owner's turn
  // (a key alone may take them all; a freed one goes to the waiting owner
  // holding fewest); it and its place are handed to the sandbox, which gives
  // them back when it ends.
  host::runtime::FairQueue::Unit permit = places_->permits().acquire();
  return std::make_unique<LocalSandbox>(settings_, seccomp_program_, cgroups_, sized_directories_,
                                        RunPlace(places_, std::move(permit)));
}

}  // namespace vesk::code_interpreter::sandbox
