#include "code_interpreter/sandbox/local_sandbox.hpp"

#include "code_interpreter/sandbox/beneath.hpp"
#include "code_interpreter/sandbox/inotify_watch.hpp"
#include "code_interpreter/sandbox/seccomp_filter.hpp"
#include "host/config_service.hpp"
#include "host/logging.hpp"
#include "host/queue/blocking.hpp"
#include "utils/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vesk::code_interpreter::sandbox {
namespace {

using utils::ProcessOutcome;
using utils::ProcessSpec;
using utils::run_process;

constexpr std::string_view kFilesDir = "/files";
constexpr const char* kProgramPath = "/run/code/main.py";
constexpr gid_t kNobody = 65534;

unsigned long positive_setting(const host::ConfigService& config, const char* key, unsigned long fallback,
                               unsigned long unit = 1) {
  long value = config.get_int(key, static_cast<long>(fallback / unit));
  if (value <= 0) throw std::invalid_argument(std::string(key) + " must be a positive number");
  return static_cast<unsigned long>(value) * unit;
}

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

class Slot {
 public:
  explicit Slot(std::shared_ptr<std::atomic<int>> running) : running_(std::move(running)) {}
  ~Slot() { release(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  void release() {
    if (running_) running_->fetch_sub(1);
    running_.reset();
  }

 private:
  std::shared_ptr<std::atomic<int>> running_;
};

class LocalSandbox final : public Sandbox {
 public:
  LocalSandbox(const LocalSandboxSettings& settings, const std::string& seccomp_program,
               std::shared_ptr<std::atomic<int>> running)
      : settings_(settings), seccomp_program_(seccomp_program), slot_(std::move(running)) {
    std::string pattern = (settings_.work_root / "vesk-sandbox-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "create the run directory");
    }
    directory_ = pattern;
    root_fd_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (root_fd_ < 0 || (settings_.uid && ::fchown(root_fd_, *settings_.uid, owner_gid()) != 0)) {
      int error = errno;
      terminate();
      throw std::system_error(error, std::generic_category(), "prepare the run directory");
    }
  }

  ~LocalSandbox() override { terminate(); }

  ExecutionResult execute_code(const std::string& code, int timeout_seconds,
                               const std::vector<Attachment>& files) override {
    ensure_alive();
    for (const auto& file : files) {
      std::string name = file.filename.substr(file.filename.find_last_of('/') + 1);
      if (name.empty() || name == "." || name == "..") throw std::invalid_argument("attachment without a file name");
      write_new_file_beneath(root_fd_, name, file.data, owner_uid(), owner_gid_int());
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
    spec.uid = settings_.uid;
    if (settings_.uid) spec.gid = owner_gid();
    spec.limits.memory_bytes = settings_.memory_bytes;
    spec.limits.cpu_seconds = static_cast<unsigned long>(timeout_seconds) + 1;
    spec.limits.processes = settings_.processes + (settings_.uid ? 0 : threads_of_this_process());
    spec.limits.file_size_bytes = settings_.file_size_bytes;
    spec.limits.open_files = settings_.open_files;
    spec.timeout = std::chrono::seconds(timeout_seconds);
    spec.output_limit = settings_.output_limit;

    ProcessOutcome outcome;
    try {
      // The sandbox's run blocks its thread: a fiber waits for it off its carrier.
      outcome = host::queue::run_blocking([&] { return run_process(spec); });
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
      if (outcome.signal == SIGXCPU) {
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

  FileContent download_file(const std::string& path, std::uint64_t max_bytes) override {
    ensure_alive();
    return read_beneath(root_fd_, host_relative(path), max_bytes);
  }

  void make_dir(const std::string& path) override {
    ensure_alive();
    std::string relative = host_relative(path);
    make_dirs_beneath(root_fd_, relative, owner_uid(), owner_gid_int());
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
    return std::make_unique<InotifyWatch>(root_fd_, host_relative(path), recursive);
  }

  void terminate() override {
    if (root_fd_ >= 0) ::close(root_fd_);
    root_fd_ = -1;
    if (!directory_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(directory_, ignored);
      if (ignored) host::logger("code_interpreter")->warn("Could not remove run directory: {}", ignored.message());
      directory_.clear();
    }
    slot_.release();
  }

 private:
  void ensure_alive() const {
    if (root_fd_ < 0) throw std::logic_error("sandbox already terminated");
  }
  [[nodiscard]] gid_t owner_gid() const { return settings_.gid.value_or(kNobody); }
  [[nodiscard]] int owner_uid() const { return settings_.uid ? static_cast<int>(*settings_.uid) : -1; }
  [[nodiscard]] int owner_gid_int() const { return settings_.uid ? static_cast<int>(owner_gid()) : -1; }

  std::vector<std::string> bwrap_arguments(int seccomp_fd, int program_fd) const {
    std::vector<std::string> args = {
        settings_.bwrap_path, "--unshare-all", "--unshare-user", "--disable-userns", "--die-with-parent",
        "--new-session", "--cap-drop", "ALL", "--hostname", "sandbox",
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
        "--bind", directory_.string(), std::string(kFilesDir)};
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
  Slot slot_;
  std::filesystem::path directory_;
  int root_fd_ = -1;
  std::vector<std::pair<std::string, std::string>> mounts_;  // run-directory part → place in the sandbox
};

}  // namespace

LocalSandboxSettings LocalSandboxSettings::from_config(const host::ConfigService& config) {
  LocalSandboxSettings settings;
  if (auto dir = config.find("VESK_SANDBOX_DIR"); dir && !dir->empty()) settings.work_root = *dir;
  settings.memory_bytes = positive_setting(config, "VESK_SANDBOX_MEMORY_MB", settings.memory_bytes, 1UL << 20);
  settings.processes = positive_setting(config, "VESK_SANDBOX_MAX_PROCESSES", settings.processes);
  settings.file_size_bytes = positive_setting(config, "VESK_SANDBOX_MAX_FILE_MB", settings.file_size_bytes, 1UL << 20);
  settings.open_files = positive_setting(config, "VESK_SANDBOX_MAX_OPEN_FILES", settings.open_files);
  settings.tmp_bytes = positive_setting(config, "VESK_SANDBOX_TMP_MB", settings.tmp_bytes, 1UL << 20);
  settings.output_limit = positive_setting(config, "VESK_SANDBOX_MAX_OUTPUT_BYTES", settings.output_limit);
  settings.max_concurrent_runs =
      static_cast<int>(positive_setting(config, "VESK_SANDBOX_MAX_RUNS", static_cast<unsigned long>(settings.max_concurrent_runs)));
  if (::geteuid() == 0) {
    long uid = config.get_int("VESK_SANDBOX_UID", kNobody);
    long gid = config.get_int("VESK_SANDBOX_GID", kNobody);
    // Running callers' code as root would make every host file the sandbox
    // can see its own; refuse rather than fall back.
    if (uid <= 0) throw std::invalid_argument("VESK_SANDBOX_UID must name a user other than root");
    if (gid <= 0) throw std::invalid_argument("VESK_SANDBOX_GID must name a group other than root");
    settings.uid = static_cast<uid_t>(uid);
    settings.gid = static_cast<gid_t>(gid);
  }
  return settings;
}

LocalSandboxFactory::LocalSandboxFactory(LocalSandboxSettings settings)
    : settings_(std::move(settings)), seccomp_program_(build_seccomp_program()),
      running_(std::make_shared<std::atomic<int>>(0)) {
  for (const auto& program : {settings_.bwrap_path, settings_.python_path}) {
    if (::access(program.c_str(), X_OK) != 0) {
      throw std::runtime_error("VESK_SANDBOX=local needs " + program + " (packages bubblewrap and python3)");
    }
  }
}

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
  if (running_->fetch_add(1) >= settings_.max_concurrent_runs) {
    running_->fetch_sub(1);
    throw SandboxRefusal("Too many code executions are running; try again shortly.", 503);
  }
  // The slot is handed to the sandbox, which gives it back when it ends.
  return std::make_unique<LocalSandbox>(settings_, seccomp_program_, running_);
}

}  // namespace vesk::code_interpreter::sandbox
