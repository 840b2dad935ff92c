#pragma once
// The local backend: python3 under bubblewrap on this machine, for one-machine
// set-ups and the tests. Each run gets a fresh directory, seen inside as the
// working directory and /files, and nothing else writable of the host.

#include "code_interpreter/sandbox/sandbox.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vesk::host {
class ConfigService;
}
namespace vesk::host::cgroup {
class CgroupPlaces;
}

namespace vesk::code_interpreter::sandbox {

using host::cgroup::CgroupPlaces;
class RunPlaces;

// Settings of the local backend, read once at start.
struct LocalSandboxSettings {
  std::string bwrap_path = "/usr/bin/bwrap";
  std::string python_path = "/usr/bin/python3";
  // VESK_SANDBOX_DIR: where run directories are made (default: the system temp dir).
  std::filesystem::path work_root = std::filesystem::temp_directory_path();
  // VESK_SANDBOX_MEMORY_MB: memory of a run (default 2048): of all its
  // processes together, shared memory and in-memory files included, where a
  // memory control group can be made; the address space of each process in
  // any case.
  unsigned long memory_bytes = 2048UL << 20;
  // VESK_SANDBOX_MAX_PROCESSES: processes and threads of a run (default 64),
  // counted for the run in a control group where one can be made, and per
  // user by the kernel in any case: with the server as root each run has a
  // user of its own; otherwise the server's own threads are added on top.
  unsigned long processes = 64;
  // VESK_SANDBOX_CPU_PERCENT: CPU time a run may take, in percent of one core
  // (default 100), where a cpu control group can be made.
  unsigned long cpu_percent = 100;
  // VESK_SANDBOX_DISK_MB: the run's directory, a file system in memory of
  // this size (default 512), when the server runs as root and may mount.
  unsigned long disk_bytes = 512UL << 20;
  // VESK_SANDBOX_MAX_FILE_MB: largest file a run may write (default 64).
  unsigned long file_size_bytes = 64UL << 20;
  // VESK_SANDBOX_MAX_OPEN_FILES: file descriptors a run may hold at once (default 256).
  unsigned long open_files = 256;
  // VESK_SANDBOX_TMP_MB: size of the run's private /tmp and of its /dev/shm (default 64 each).
  unsigned long tmp_bytes = 64UL << 20;
  // VESK_SANDBOX_MAX_OUTPUT_BYTES: bytes kept of stdout and of stderr each (default 1 MiB).
  std::size_t output_limit = 1 << 20;
  // VESK_SANDBOX_MAX_WATCHES: directories watched per run in its output
  // directories, sub-directories included (default 1000; one more makes the
  // run's result an error naming the limit). The server adds the watches as
  // its own user, whose watches the kernel counts for the whole host.
  std::size_t max_watches = 1000;
  // VESK_SANDBOX_MAX_RUNS: runs at once; more are answered 503 (default 4).
  int max_concurrent_runs = 4;
  // VESK_SANDBOX_UID / VESK_SANDBOX_GID: when the server runs as root, the
  // first of VESK_SANDBOX_MAX_RUNS user ids runs are started as, one per run
  // at once (default 1879048192, a range no account uses), and their group
  // (default 65534, "nogroup"); ignored otherwise.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // Whether runs get control groups where the machine has them; tests turn
  // it off to see the limits that remain without.
  bool control_groups = true;

  // Throws std::invalid_argument naming the setting for a bad value.
  [[nodiscard]] static LocalSandboxSettings from_config(const host::ConfigService& config);
};

// The setting `key` times `unit` (`fallback`, already in those units, when
// unset); throws std::invalid_argument naming it when it is not positive.
[[nodiscard]] unsigned long positive_setting(const host::ConfigService& config, const char* key,
                                             unsigned long fallback, unsigned long unit = 1);

class LocalSandboxFactory final : public SandboxFactory {
 public:
  // Builds the system-call filter once (throws when libseccomp cannot) and
  // finds which per-run limits this machine allows (logged).
  explicit LocalSandboxFactory(LocalSandboxSettings settings);
  ~LocalSandboxFactory() override;

  // Refuses additional packages (400: nothing is installed on the host) and
  // a run beyond the concurrency cap (503).
  [[nodiscard]] std::unique_ptr<Sandbox> create(const SandboxOptions& options) override;

  [[nodiscard]] const LocalSandboxSettings& settings() const noexcept { return settings_; }

 private:
  LocalSandboxSettings settings_;
  std::shared_ptr<const CgroupPlaces> cgroups_;
  bool sized_directories_ = false;  // run directories are size-capped mounts
  std::string seccomp_program_;
  std::shared_ptr<RunPlaces> places_;
};

}  // namespace vesk::code_interpreter::sandbox
