#include "document/conversion_child.hpp"

#include "document/errors.hpp"
#include "document/temporary_directory.hpp"
#include "host/cgroup/run_cgroup.hpp"
#include "host/left_over.hpp"
#include "host/logging.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/mutex.hpp"
#include "utils/seccomp_filter.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::document {
namespace {

constexpr std::string_view kChildDirectory = "/data";
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
// Below the code sandbox's first run user (VESK_SANDBOX_UID's default).
constexpr long kDefaultUid = 1879048191;
constexpr long kDefaultGid = 65534;
// The child's /tmp lives in memory, outside its address-space limit.
constexpr std::size_t kTmpBytes = 16UL << 20;

constexpr std::string_view kGroupKind = "vesk-document-";

struct Confinement {
  bool confined = false;
  std::optional<uid_t> uid;  // with the server as root
  std::optional<gid_t> gid;
  std::string seccomp_program;
  std::string reason;  // why children are not confined
  // Where each child gets a memory group of its own; none: its address space
  // alone bounds it.
  host::cgroup::CgroupPlaces groups;
};

// A name no other child of any server has: the process's, then a count.
std::string group_name() {
  static std::atomic<unsigned long> next{0};
  return host::owned_name_prefix(kGroupKind) + std::to_string(next.fetch_add(1));
}

// Runs the child in a memory group of its own limited to the child's memory
// limit, so that what its processes hold in all (in-memory files and
// subprocesses included) is counted against it, not only its address space.
utils::ProcessOutcome run_in_group(const Confinement& confinement, utils::ProcessSpec spec,
                                   const std::function<utils::ProcessOutcome(utils::ProcessSpec)>& run) {
  if (!confinement.groups.has("memory") || !spec.limits.memory_bytes) return run(std::move(spec));
  const unsigned long limit = *spec.limits.memory_bytes;
  host::cgroup::RunCgroup group(confinement.groups, host::cgroup::RunCgroupLimits{.memory_bytes = limit}, group_name());
  spec.cgroup_procs_fds = group.join_fds();
  auto outcome = run(std::move(spec));
  if (group.memory_exceeded()) {
    throw DocumentLimitError("The conversion needed more than its " + std::to_string(limit >> 20) + " MiB of memory");
  }
  return outcome;
}

// The trees every child sees read-only, at their own place.
constexpr std::array<const char*, 3> kSystemTrees{"/usr/lib", "/usr/lib64", "/usr/bin"};

// Whether `path`, a real path, is seen at its own place inside a bound tree:
// the tree must be bound at its own real path for that.
bool inside_bound_tree(const std::filesystem::path& path, const std::vector<std::string>& data_paths) {
  auto holds = [&](const std::string& tree) {
    std::error_code error;
    const auto real = std::filesystem::canonical(tree, error);
    if (error || real != std::filesystem::path(tree)) return false;
    const auto [end, unused] = std::mismatch(real.begin(), real.end(), path.begin(), path.end());
    return end == real.end() && path != real;
  };
  return std::any_of(kSystemTrees.begin(), kSystemTrees.end(), holds) ||
         std::any_of(data_paths.begin(), data_paths.end(), holds);
}

// The converter's name in messages: its file's name.
std::string converter_name(const std::string& program) { return std::filesystem::path(program).filename().string(); }

// The program's real path: bubblewrap refuses to mount onto a link (an
// alternatives link, a packaged program installed as one), so the child is
// started by the path the link leads to.
std::string real_program(const std::string& program) {
  std::error_code error;
  const auto real = std::filesystem::canonical(program, error);
  if (error) {
    throw ConversionUnavailable(converter_name(program), "Can't resolve " + program + ": " + error.message());
  }
  return real.string();
}

std::vector<std::string> bubblewrap_arguments(const utils::ProcessSpec& spec, const std::filesystem::path& directory,
                                              int seccomp_fd, const std::vector<std::string>& data_paths) {
  std::vector<std::string> args{kBubblewrap};
  const auto isolation = utils::bubblewrap_isolation();
  args.insert(args.end(), isolation.begin(), isolation.end());
  // The system's programs and libraries, read-only; no /etc, /home, /proc.
  args.insert(args.end(), {"--ro-bind", "/usr/lib", "/usr/lib", "--ro-bind-try", "/usr/lib64", "/usr/lib64",
                           "--ro-bind", "/usr/bin", "/usr/bin", "--symlink", "usr/lib", "/lib", "--symlink",
                           "usr/lib64", "/lib64", "--symlink", "usr/bin", "/bin"});
  for (const auto& path : data_paths) args.insert(args.end(), {"--ro-bind-try", path, path});
  // After /tmp, which would hide a program below it. bubblewrap runs as the
  // child's user: it must reach the program and the working directory.
  const std::string& program = spec.argv[0];
  args.insert(args.end(), {"--dev", "/dev", "--size", std::to_string(kTmpBytes), "--tmpfs", "/tmp"});
  if (!inside_bound_tree(program, data_paths)) args.insert(args.end(), {"--ro-bind", program, program});
  args.insert(args.end(), {"--bind", directory.string(), std::string(kChildDirectory), "--chdir",
                           std::string(kChildDirectory),
                           // Last, once every mount point exists: bubblewrap's own root
                           // and /dev would otherwise be writable memory.
                           "--remount-ro", "/dev", "--remount-ro", "/", "--clearenv"});
  for (const auto& entry : spec.environment.value_or(std::vector<std::string>{})) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos) continue;
    args.insert(args.end(), {"--setenv", entry.substr(0, equals), entry.substr(equals + 1)});
  }
  args.insert(args.end(), {"--seccomp", std::to_string(seccomp_fd), "--"});
  args.insert(args.end(), spec.argv.begin(), spec.argv.end());
  return args;
}

// bubblewrap's own refusal to start the child (a path out of its user's
// reach, a mount it cannot make): it ends with 1 after one line of its own,
// before the program has run and could write anything.
std::optional<std::string> bubblewrap_refusal(const utils::ProcessOutcome& outcome) {
  if (outcome.exit_code != 1 || !outcome.stderr_text.starts_with("bwrap: ")) return std::nullopt;
  return outcome.stderr_text.substr(0, outcome.stderr_text.find('\n'));
}

// The working directory and the files the server put there become the
// child's user's; links are left alone (their own ownership only).
void hand_over(const std::filesystem::path& directory, uid_t uid, gid_t gid) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw DocumentError("Could not prepare the conversion's working directory");
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    throw DocumentError("Could not prepare the conversion's working directory");
  }
  bool ok = ::fchown(fd, uid, gid) == 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ok = ::fchownat(fd, entry->d_name, uid, gid, AT_SYMLINK_NOFOLLOW) == 0 && ok;
  }
  ::closedir(listing);
  if (!ok) throw DocumentError("Could not hand the conversion's working directory to its user");
}

utils::ProcessOutcome run_confined(const Confinement& confinement, utils::ProcessSpec spec,
                                   const std::filesystem::path& directory, const std::vector<std::string>& data_paths) {
  if (confinement.uid) hand_over(directory, *confinement.uid, *confinement.gid);
  spec.argv[0] = real_program(spec.argv[0]);
  const int seccomp_fd = utils::memory_file("vesk-seccomp", confinement.seccomp_program);
  spec.argv = bubblewrap_arguments(spec, directory, seccomp_fd, data_paths);
  spec.inherited_fds.push_back(seccomp_fd);
  // bubblewrap itself gets nothing of the server's environment either.
  spec.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  spec.uid = confinement.uid;
  spec.gid = confinement.gid;
  utils::ProcessOutcome outcome;
  try {
    outcome = utils::run_process(spec);
  } catch (...) {
    ::close(seccomp_fd);
    throw;
  }
  ::close(seccomp_fd);
  // bubblewrap, the program's parent inside, ends with 128 + the signal that
  // ended the program: told as the signal, as for a program run directly.
  if (outcome.signal == 0 && outcome.exit_code > 128 && outcome.exit_code < 128 + NSIG) {
    outcome.signal = outcome.exit_code - 128;
    outcome.exit_code = -1;
  }
  return outcome;
}

// Builds the confinement and tries it on /usr/bin/true: a machine that
// refuses user namespaces shows it only when bubblewrap runs.
Confinement try_confinement(std::optional<uid_t> uid, std::optional<gid_t> gid) {
  Confinement confinement;
  confinement.uid = uid;
  confinement.gid = gid;
  confinement.groups = host::cgroup::CgroupPlaces::detect();
  if (::access(kBubblewrap, X_OK) != 0) {
    confinement.reason = std::string(kBubblewrap) + " is not installed";
    return confinement;
  }
  try {
    // In-memory files are refused: nothing but the address-space limit
    // bounds a conversion's memory, and they would escape it.
    confinement.seccomp_program = utils::build_seccomp_program(true);
    const TemporaryDirectory directory;
    utils::ProcessSpec probe;
    probe.argv = {"/usr/bin/true"};
    probe.timeout = std::chrono::seconds(30);
    const auto outcome = run_confined(confinement, probe, directory.path(), {});
    if (outcome.exit_code == 0) {
      confinement.confined = true;
    } else {
      const auto end = outcome.stderr_text.find_last_not_of("\r\n");
      confinement.reason = "bubblewrap failed: " + (end == std::string::npos ? "exit code " + std::to_string(outcome.exit_code)
                                                                              : outcome.stderr_text.substr(0, end + 1));
    }
  } catch (const std::exception& error) {
    confinement.reason = error.what();
  }
  return confinement;
}

void log_confinement(const Confinement& confinement) {
  auto log = host::logger("document");
  if (confinement.confined) {
    log->info("Conversion children: confined (no network, no capabilities, system-call filter, only their "
              "working directory and the system's programs visible){}",
              confinement.uid ? ", as user " + std::to_string(*confinement.uid)
                              : ", as the server's user (it is not root)");
  } else {
    log->warn("Conversion children: not confined ({}): they run as the server's user with its network and files, "
              "under their resource limits only; pandoc's DOCX writer is refused",
              confinement.reason);
  }
  if (confinement.groups.has("memory")) {
    log->info("Conversion children: memory counted per child in a control group of its own ({})",
              confinement.groups.describe());
  } else {
    log->warn("Conversion children: no memory control group can be made here: each child's memory is limited by "
              "its address space only");
  }
}

host::runtime::ThreadMutex state_mutex;
std::shared_ptr<const Confinement> state VESK_GUARDED_BY(state_mutex);

std::optional<uid_t> root_only(long value) {
  if (::geteuid() != 0) return std::nullopt;
  return static_cast<uid_t>(value);
}

std::shared_ptr<const Confinement> current() {
  {
    std::lock_guard lock(state_mutex);
    if (state) return state;
  }
  // Not configured (tests, tools): the defaults, tried once. The trial starts
  // a child, so it runs on the conversion lane and holds no lock meanwhile;
  // two first callers may both try, and the first to finish is kept.
  // Kept for every later conversion: not cut short by the end of the
  // requester who happens to start it.
  auto tried = host::runtime::run_detached("trying the conversion confinement", std::chrono::seconds(60), [] {
    return host::runtime::run_blocking(host::runtime::Lane::conversion, [] {
      return std::make_shared<const Confinement>(try_confinement(
          root_only(kDefaultUid), ::geteuid() == 0 ? std::optional<gid_t>(kDefaultGid) : std::nullopt));
    });
  });
  std::lock_guard lock(state_mutex);
  if (!state) {
    state = std::move(tried);
    log_confinement(*state);
  }
  return state;
}

}  // namespace

std::string child_path(const std::filesystem::path& directory, std::string_view name) {
  if (current()->confined) return std::string(kChildDirectory) + "/" + std::string(name);
  return (directory / name).string();
}

utils::ProcessOutcome run_conversion_child(utils::ProcessSpec spec, const std::filesystem::path& directory,
                                           const std::vector<std::string>& data_paths) {
  const auto confinement = current();
  // The run blocks its thread: a fiber waits for it off its carrier.
  return host::runtime::run_blocking(host::runtime::Lane::conversion, [&] {
    const std::string converter = converter_name(spec.argv.at(0));
    try {
      auto outcome = run_in_group(*confinement, std::move(spec), [&](utils::ProcessSpec ready) {
        return confinement->confined ? run_confined(*confinement, std::move(ready), directory, data_paths)
                                     : utils::run_process(ready);
      });
      if (auto refusal = confinement->confined ? bubblewrap_refusal(outcome) : std::nullopt) {
        throw ConversionUnavailable(converter, std::move(*refusal));
      }
      return outcome;
    } catch (const ConversionUnavailable& unavailable) {
      host::logger("document")->error("The converter {} cannot run: {}", converter, unavailable.cause());
      throw;
    }
  });
}

bool conversion_children_confined() { return current()->confined; }

std::string last_line(std::string_view text) {
  const auto end = text.find_last_not_of(" \t\r\n");
  if (end == std::string_view::npos) return {};
  const auto newline = text.rfind('\n', end);
  const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
  return std::string(text.substr(start, end - start + 1));
}

std::string read_child_output(const std::filesystem::path& path, std::size_t max_bytes) {
  // Non-blocking: a pipe in its place must not hold the server.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw DocumentError("The converter wrote no output");
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw DocumentError("The converter's output is not a file");
  }
  if (static_cast<std::size_t>(info.st_size) > max_bytes) {
    ::close(fd);
    throw DocumentError("The converter's output exceeds " + std::to_string(max_bytes) + " bytes");
  }
  // Counted while it is read in: past the memory budget the conversion
  // answers 503 instead of taking the room.
  host::runtime::Permit held(host::runtime::HeldFor::conversion_output);
  const auto refusal = held.try_grow(static_cast<std::size_t>(info.st_size));
  if (refusal != host::runtime::PermitRefusal::none) {
    ::close(fd);
    host::runtime::throw_permit_refusal(refusal);
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

void configure_conversion_children(const host::ConfigService& config) {
  const long uid = config.get_int("VESK_CONVERSION_UID", kDefaultUid);
  const long gid = config.get_int("VESK_CONVERSION_GID", kDefaultGid);
  // (uid_t)-1 means "unchanged" to the kernel; root would make every host
  // file the child can see its own.
  if (uid <= 0 || uid >= 0xFFFFFFFFL) throw std::invalid_argument("VESK_CONVERSION_UID must name a user other than root");
  if (gid <= 0 || gid >= 0xFFFFFFFFL) throw std::invalid_argument("VESK_CONVERSION_GID must name a group other than root");
  auto confinement = std::make_shared<const Confinement>(
      try_confinement(root_only(uid), ::geteuid() == 0 ? std::optional<gid_t>(static_cast<gid_t>(gid)) : std::nullopt));
  log_confinement(*confinement);
  host::logger("document")->info(
      "Document conversions: removed {} working directories and {} control groups left by servers that ended",
      TemporaryDirectory::remove_left_over(), host::cgroup::RunCgroup::remove_left_over(confinement->groups, kGroupKind));
  std::lock_guard lock(state_mutex);
  state = std::move(confinement);
}

}  // namespace vesk::document
