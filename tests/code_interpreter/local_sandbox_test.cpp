#include "host/runtime/requester_scope.hpp"
#include "host/runtime/work_context.hpp"
// The local backend against the real bubblewrap and python3 of this machine.

#include "code_interpreter/sandbox/local_sandbox.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/ended_process.hpp"
#include "fakes/hang_guard.hpp"
#include "host/cgroup/run_cgroup.hpp"
#include "host/config_service.hpp"
#include "host/runtime/work_stopped.hpp"
#include "print_before_limit.hpp"

#include <gtest/gtest.h>
#include <functional>
#include <future>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vesk::code_interpreter::sandbox {
namespace {

LocalSandboxSettings test_settings() {
  return LocalSandboxSettings::from_config(host::ConfigService({}, false));
}

class LocalSandboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { factory_ = new LocalSandboxFactory(test_settings()); }
  static void TearDownTestSuite() { delete factory_; }
  static LocalSandboxFactory& factory() { return *factory_; }

  static ExecutionResult run(const std::string& code, int timeout = 20, const std::vector<Attachment>& files = {}) {
    auto sandbox = factory().create({});
    return sandbox->execute_code(code, timeout, files);
  }

  static inline LocalSandboxFactory* factory_ = nullptr;
};

TEST_F(LocalSandboxTest, RunsPythonAndReportsOutput) {
  auto result = run("print('hello')\nimport sys; print('warn', file=sys.stderr)");
  EXPECT_EQ(result.status, kStatusSuccess) << result.stderr_text;
  EXPECT_EQ(result.stdout_text, "hello\n");
  EXPECT_EQ(result.stderr_text, "warn\n");
  EXPECT_EQ(result.error, "");
}

TEST_F(LocalSandboxTest, FailedRunNamesTheException) {
  auto result = run("print('before')\n1/0");
  EXPECT_EQ(result.status, kStatusError);
  EXPECT_EQ(result.stdout_text, "before\n");
  EXPECT_EQ(result.error, "ZeroDivisionError: division by zero");
}

TEST_F(LocalSandboxTest, TimeLimitKillsTheRunAndKeepsItsOutput) {
  int limit = 0;
  const auto result = printed_run::run_until_printed(
      [&](int seconds) {
        limit = seconds;
        return run(std::string(printed_run::kPrintsThenWaits), seconds);
      },
      [](const ExecutionResult& answer) { return answer.stderr_text.find("printed") != std::string::npos; });
  ASSERT_TRUE(result.has_value()) << "no run got to its print";
  EXPECT_EQ(result->status, kStatusTimeout);
  EXPECT_EQ(result->stdout_text, "started\n");
  EXPECT_EQ(result->error, "Execution timed out after " + std::to_string(limit) + " seconds");
}

TEST_F(LocalSandboxTest, UploadedFilesAreInTheWorkingDirectoryAndUnderFiles) {
  auto result = run("import os\nprint(open('/files/data.csv').read(), end='')\nprint(os.getcwd())", 20,
                    {Attachment::from_bytes("a,b\n1,2\n", "data.csv")});
  EXPECT_EQ(result.status, kStatusSuccess) << result.stderr_text;
  EXPECT_EQ(result.stdout_text, "a,b\n1,2\n/files\n");
}

// Each probe must fail inside the sandbox; the code prints what happened.
TEST_F(LocalSandboxTest, HostAndNetworkAreOutOfReach) {
  // A listening socket of the host on loopback: the sandbox must not reach it.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  // `error` is what the run must fail with; the errno tells the system-call
  // filter's refusals (EPERM, EACCES) from a plain missing permission.
  struct Case {
    const char* name;
    std::string code;
    const char* error;
  };
  const std::string libc = "import ctypes; l = ctypes.CDLL(None, use_errno=True)\n";
  const std::string check = "\nif r < 0: raise OSError(ctypes.get_errno(), 'refused')";
  const Case cases[] = {
      {"shadow", "open('/etc/shadow').read()", "FileNotFoundError"},
      {"host home", "import os; os.listdir('/root')", "FileNotFoundError"},
      {"write system", "open('/usr/evil', 'w')", "OSError: [Errno 30]"},
      {"write root", "open('/evil', 'w')", "OSError: [Errno 30]"},
      {"write dev", "open('/dev/evil', 'w')", "OSError: [Errno 30]"},
      {"fill tmp", "open('/tmp/big', 'wb').write(b'x' * (65 << 20))", "OSError"},
      {"fill shm", "open('/dev/shm/big', 'wb').write(b'x' * (65 << 20))", "OSError"},
      {"socket", "import socket; socket.create_connection(('127.0.0.1', " + std::to_string(port) + "), timeout=2)",
       "PermissionError: [Errno 13]"},
      {"unshare", libc + "r = l.unshare(0x10000000)" + check, "PermissionError: [Errno 1] refused"},
      {"mount", libc + "r = l.mount(b'none', b'/tmp', b'tmpfs', 0, None)" + check, "PermissionError: [Errno 1] refused"},
      {"ptrace", libc + "r = l.ptrace(16, 1, 0, 0)" + check, "PermissionError: [Errno 1] refused"},
      {"keyring", libc + "r = l.syscall(250, 0, -3, 0, 0, 0)" + check, "PermissionError: [Errno 1] refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(c.code, 10);
    EXPECT_EQ(result.status, kStatusError) << result.stdout_text << result.stderr_text;
    EXPECT_TRUE(result.error.starts_with(c.error)) << result.error;
  }
  ::close(listener);
}

TEST_F(LocalSandboxTest, EnvironmentIsCleared) {
  ::setenv("VESK_SANDBOX_TEST_SECRET", "s3cret", 1);
  auto result = run("import os; print(sorted(os.environ))");
  ::unsetenv("VESK_SANDBOX_TEST_SECRET");
  EXPECT_EQ(result.status, kStatusSuccess) << result.stderr_text;
  EXPECT_EQ(result.stdout_text.find("VESK_SANDBOX_TEST_SECRET"), std::string::npos) << result.stdout_text;
}

// Every process the sandbox can see (bubblewrap's own first one included)
// shows its environment in /proc: none may hold a setting of the server.
TEST_F(LocalSandboxTest, NoServerSettingIsReadableInAnyProcess) {
  ::setenv("VESK_TOKEN_SIGNING_KEY", "signing-key-f00d", 1);
  auto result = run(
      "import glob\n"
      "read = 0\n"
      "for path in glob.glob('/proc/*/environ') + glob.glob('/proc/*/task/*/environ'):\n"
      "    try:\n"
      "        print(open(path, 'rb').read()); read += 1\n"
      "    except OSError:\n"
      "        pass\n"
      "print('read', read)\n");
  ::unsetenv("VESK_TOKEN_SIGNING_KEY");
  ASSERT_EQ(result.status, kStatusSuccess) << result.stderr_text;
  EXPECT_EQ(result.stdout_text.find("signing-key-f00d"), std::string::npos) << result.stdout_text;
  EXPECT_EQ(result.stdout_text.find("VESK_TOKEN_SIGNING_KEY"), std::string::npos) << result.stdout_text;
  // The probe did read the first process and itself, at least.
  EXPECT_EQ(result.stdout_text.find("read 0\n"), std::string::npos) << result.stdout_text;
  EXPECT_EQ(result.stdout_text.find("read 1\n"), std::string::npos) << result.stdout_text;
}

TEST_F(LocalSandboxTest, MemoryLimitStopsAHugeAllocation) {
  auto result = run("x = bytearray(8 * 1024 * 1024 * 1024)\nprint('allocated')");
  EXPECT_EQ(result.status, kStatusError);
  EXPECT_EQ(result.error, "MemoryError");
}

// Three processes of 150 MiB each and three in-memory files of 50 MiB: each
// fits the per-process limits, together they exceed the run's 256 MiB.
TEST_F(LocalSandboxTest, MemoryIsCountedForTheWholeRunInMemoryFilesIncluded) {
  if (!CgroupPlaces::detect().has("memory")) GTEST_SKIP() << "no memory control group on this machine";
  auto settings = test_settings();
  settings.memory_bytes = 256UL << 20;
  LocalSandboxFactory factory(settings);
  auto sandbox = factory.create({});
  auto result = sandbox->execute_code(
      "import os, time\n"
      "children = []\n"
      "for _ in range(3):\n"
      "    pid = os.fork()\n"
      "    if pid == 0:\n"
      "        block = bytearray(150 << 20)\n"
      "        for at in range(0, len(block), 4096): block[at] = 1\n"
      "        time.sleep(3)\n"
      "        os._exit(0)\n"
      "    children.append(pid)\n"
      "held = [os.memfd_create('held') for _ in range(3)]\n"
      "for fd in held:\n"
      "    for _ in range(5): os.write(fd, b'x' * (10 << 20))\n"
      "if all(os.waitpid(pid, 0)[1] == 0 for pid in children): print('all held')\n"
      "else: raise SystemExit(1)\n",
      30, {});
  EXPECT_EQ(result.status, kStatusError) << result.stdout_text << result.stderr_text;
  EXPECT_EQ(result.stdout_text.find("all held"), std::string::npos);
  EXPECT_EQ(result.error, "Memory limit exceeded: the run may use 256 MiB in all") << result.stderr_text;
}

TEST_F(LocalSandboxTest, WithoutAMemoryGroupInMemoryFilesAreRefused) {
  auto settings = test_settings();
  settings.control_groups = false;
  LocalSandboxFactory factory(settings);
  auto result = factory.create({})->execute_code("import os; os.memfd_create('x')", 20, {});
  EXPECT_EQ(result.status, kStatusError);
  EXPECT_TRUE(result.error.starts_with("PermissionError")) << result.error;
}

// One run forks until it is refused and holds its processes; a run started
// meanwhile must still start and run a child of its own.
TEST_F(LocalSandboxTest, OneRunsProcessesLeaveOtherRunsAlone) {
  auto settings = test_settings();
  settings.processes = 16;
  // Users of their own: what the suite's earlier runs left for init to reap
  // must not count against this run's process limit.
  if (settings.uid) *settings.uid += 64;
  LocalSandboxFactory factory(settings);
  auto greedy = factory.create({});
  ExecutionResult greedy_result;
  // The look for the full table lasts as long as the greedy run does, not a
  // fixed time: on a loaded machine its forks can take many seconds.
  std::atomic<bool> greedy_ended{false};
  std::thread greedy_run([&] {
    greedy_result = greedy->execute_code(
        "import os, time\n"
        "count = 0\n"
        "try:\n"
        "    while count < 200:\n"
        "        if os.fork() == 0:\n"
        "            time.sleep(8); os._exit(0)\n"
        "        count += 1\n"
        "except OSError:\n"
        "    pass\n"
        "print(count, flush=True)\n"
        "open('full', 'w').write(str(count))\n"
        "time.sleep(8)\n",
        20, {});
    greedy_ended = true;
  });
  bool full = false;
  (void)vesk::testing::comes_true(
      [&] {
        full = greedy->download_file("full", 100).kind == FileContent::Kind::kFile;
        return full || greedy_ended;
      },
      vesk::testing::kHangGuard, std::chrono::milliseconds(20));
  ExecutionResult other;
  if (full) {
    other = factory.create({})->execute_code(
        "import subprocess; print(subprocess.run(['/usr/bin/true']).returncode)", 20, {});
  }
  greedy_run.join();
  ASSERT_TRUE(full) << greedy_result.stdout_text << greedy_result.stderr_text;
  EXPECT_EQ(other.status, kStatusSuccess) << other.error << other.stderr_text;
  EXPECT_EQ(other.stdout_text, "0\n");
  EXPECT_LT(std::stoi(greedy_result.stdout_text), 16);
}

// Four busy processes for two seconds of wall time: with a quarter of a core
// for the run they get about half a second of CPU, not eight (or what a
// loaded machine leaves).
TEST_F(LocalSandboxTest, CpuIsSharedOutPerRun) {
  if (!CgroupPlaces::detect().has("cpu")) GTEST_SKIP() << "no cpu control group on this machine";
  auto settings = test_settings();
  settings.cpu_percent = 25;
  LocalSandboxFactory factory(settings);
  auto result = factory.create({})->execute_code(
      "import os, time\n"
      "end = time.time() + 2\n"
      "children = []\n"
      "for _ in range(4):\n"
      "    pid = os.fork()\n"
      "    if pid == 0:\n"
      "        while time.time() < end: pass\n"
      "        os._exit(0)\n"
      "    children.append(pid)\n"
      "for pid in children: os.waitpid(pid, 0)\n"
      "times = os.times()\n"
      "print(times.children_user + times.children_system)\n",
      30, {});
  ASSERT_EQ(result.status, kStatusSuccess) << result.stderr_text;
  EXPECT_LT(std::stod(result.stdout_text), 1.2) << "CPU seconds of the run";
}

TEST_F(LocalSandboxTest, RunDirectoryIsSizeCapped) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may mount the run directory";
  auto factory = LocalSandboxFactory(LocalSandboxSettings::from_config(
      host::ConfigService({{"VESK_SANDBOX_DISK_MB", "32"}}, false)));
  auto result = factory.create({})->execute_code(
      "for i in range(4): open(f'part{i}', 'wb').write(b'x' * (16 << 20))\nprint('written')", 20, {});
  EXPECT_EQ(result.status, kStatusError) << result.stdout_text;
  EXPECT_TRUE(result.error.starts_with("OSError: [Errno 28]")) << result.error;
}

std::size_t inotify_instances_of_this_process() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:inotify") ++count;
  }
  return count;
}

TEST_F(LocalSandboxTest, WatchesOfARunShareOneInotifyInstance) {
  auto sandbox = factory().create({});
  const std::size_t before = inotify_instances_of_this_process();
  std::vector<std::unique_ptr<WatchHandle>> watches;
  for (const char* dir : {"a", "b", "a/inner", "/home/user/c", "d", "e"}) {
    sandbox->make_dir(dir);
    watches.push_back(sandbox->watch_dir(dir, true));
  }
  EXPECT_EQ(inotify_instances_of_this_process(), before + 1);
  auto result = sandbox->execute_code("open('a/inner/x.txt', 'w').write('x')\nopen('d/y.txt', 'w').write('y')", 20, {});
  ASSERT_EQ(result.status, kStatusSuccess) << result.stderr_text;
  // Each watch sees what was made below its own directory, a nested one too.
  auto names = [](WatchHandle& watch) {
    std::set<std::string> found;
    for (const auto& event : watch.get_new_events()) {
      if (!event.is_directory) found.insert(event.name);
    }
    return std::vector<std::string>(found.begin(), found.end());
  };
  EXPECT_EQ(names(*watches[1]), std::vector<std::string>{});
  EXPECT_EQ(names(*watches[0]), std::vector<std::string>{"inner/x.txt"});
  EXPECT_EQ(names(*watches[2]), std::vector<std::string>{"x.txt"});
  EXPECT_EQ(names(*watches[4]), std::vector<std::string>{"y.txt"});
}

TEST_F(LocalSandboxTest, WatchReportsCreatedFilesAndDownloadRefusesLinks) {
  auto sandbox = factory().create({});
  sandbox->make_dir("out");
  sandbox->make_dir("/home/user/plots");
  auto out = sandbox->watch_dir("out", true);
  auto plots = sandbox->watch_dir("/home/user/plots", true);
  auto result = sandbox->execute_code(
      "import os\n"
      "open('out/a.txt','w').write('alpha')\n"
      "os.makedirs('out/sub/deep')\n"
      "open('out/sub/deep/b.txt','w').write('beta')\n"
      "os.symlink('/etc/passwd', 'out/link')\n"
      "open('/home/user/plots/p.txt','w').write('plot')\n",
      20, {});
  ASSERT_EQ(result.status, kStatusSuccess) << result.stderr_text;

  std::vector<std::string> names;
  for (const auto& event : out->get_new_events()) {
    if (!event.is_directory) names.push_back(event.name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "link", "sub/deep/b.txt"}));
  auto plot_events = plots->get_new_events();
  ASSERT_EQ(plot_events.size(), 1u);
  EXPECT_EQ(plot_events[0].name, "p.txt");

  EXPECT_EQ(sandbox->download_file("out/a.txt", 100).data, "alpha");
  EXPECT_EQ(sandbox->download_file("/files/out/sub/deep/b.txt", 100).data, "beta");
  EXPECT_EQ(sandbox->download_file("/home/user/plots/p.txt", 100).data, "plot");
  EXPECT_EQ(sandbox->download_file("out/link", 100).kind, FileContent::Kind::kNotAFile);
  EXPECT_EQ(sandbox->download_file("out/sub", 100).kind, FileContent::Kind::kNotAFile);
  EXPECT_EQ(sandbox->download_file("out/a.txt", 3).kind, FileContent::Kind::kTooLarge);
  EXPECT_THROW((void)sandbox->download_file("out/../../etc/passwd", 100), std::invalid_argument);
  sandbox->terminate();
}

TEST_F(LocalSandboxTest, RefusesPackagesAndRunsBeyondTheCap) {
  SandboxOptions with_packages;
  with_packages.additional_packages = std::vector<std::string>{"requests"};
  try {
    (void)factory().create(with_packages);
    FAIL() << "packages were accepted";
  } catch (const SandboxRefusal& refusal) {
    EXPECT_EQ(refusal.status_code(), 400);
  }

  auto settings = test_settings();
  settings.max_concurrent_runs = 1;
  LocalSandboxFactory capped(settings);
  auto first = capped.create({});
  {
    // A second run waits its turn within its request's time, then is
    // refused as every bounded share is: may pass shortly (503 with
    // Retry-After), naming the setting that bounds it.
    const auto in_time = std::make_shared<host::runtime::Requester>(
        std::function<bool()>{}, host::runtime::Deadline::after(std::chrono::milliseconds(300)));
    const host::runtime::ContextScope scope(host::runtime::WorkContext{in_time});
    try {
      (void)capped.create({});
      FAIL() << "a second run was admitted";
    } catch (const host::runtime::WorkRefused& refusal) {
      EXPECT_EQ(refusal.reason(), host::runtime::StopReason::permits_taken);
      EXPECT_TRUE(host::runtime::may_pass_later(refusal.reason()));
      EXPECT_NE(std::string(refusal.what()).find("code executions (VESK_SANDBOX_MAX_RUNS)"), std::string::npos)
          << refusal.what();
    }
  }
  // One waiting when the first ends takes its place.
  auto second = std::async(std::launch::async, [&] { return capped.create({}); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  first->terminate();
  first.reset();
  ASSERT_EQ(second.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  EXPECT_NO_THROW(second.get()->terminate());
}

// A run directory's parents the run users cannot enter would make bubblewrap
// refuse every run: the server does not start with such a VESK_SANDBOX_DIR.
TEST(LocalSandboxStart, RefusesASandboxDirTheRunsCannotUse) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-sandbox-dir-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path parent = pattern;
  struct Case {
    const char* name;
    std::filesystem::path dir;
    std::filesystem::perms mode;
    const char* refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"open to all", parent / "open", std::filesystem::perms::owner_all | std::filesystem::perms::others_exec, ""},
      {"closed to others", parent / "closed", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec,
       ::geteuid() == 0 ? "cannot be entered by the run users" : "is not writable by the server"},
      {"missing", parent / "missing", std::filesystem::perms::none, "is not a directory"},
  };
  std::filesystem::permissions(parent, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) != "missing") {
      std::filesystem::create_directory(c.dir);
      std::filesystem::permissions(c.dir, c.mode);
    }
    const auto settings = LocalSandboxSettings::from_config(
        host::ConfigService({{"VESK_SANDBOX_DIR", c.dir.string()}}, false));
    try {
      LocalSandboxFactory factory(settings);
      EXPECT_STREQ(c.refusal, "");
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_TRUE(message.starts_with("VESK_SANDBOX_DIR (" + c.dir.string() + ")")) << message;
      EXPECT_NE(std::string(c.refusal), "");
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(parent, ignored);
}

// Whether `path` is a mount point of this process's view.
bool is_mount_point(const std::filesystem::path& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == path.string()) return true;
  }
  return false;
}

// A server killed during runs leaves their directories (mounted when it ran
// as root) and control groups; the next start removes them, and only them.
TEST(LocalSandboxStart, RemovesTheRunsOfServersThatEnded) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-sandbox-sweep-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path root = pattern;
  std::filesystem::permissions(root, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  const std::string ended = std::to_string(fakes::ended_process_id());
  const auto plain = root / ("vesk-sandbox-" + ended + "-plain");
  std::filesystem::create_directories(plain / "deep" / "er");
  std::ofstream(plain / "deep" / "er" / "out.csv") << "1,2";
  const auto mounted = root / ("vesk-sandbox-" + ended + "-mount");
  std::filesystem::create_directory(mounted);
  const bool mounts = ::geteuid() == 0 && ::mount("vesk-sandbox", mounted.c_str(), "tmpfs", 0, "size=1m") == 0;
  if (mounts) std::ofstream(mounted / "held") << "memory";
  const auto unnamed = root / "vesk-sandbox-unnamed";
  std::filesystem::create_directory(unnamed);
  std::optional<std::filesystem::path> group;
  const auto places = CgroupPlaces::detect();
  if (!places.places().empty()) {
    group = places.places().front().parent / ("vesk-sandbox-" + ended + "-group");
    if (::mkdir(group->c_str(), 0755) != 0) group.reset();
  }

  LocalSandboxFactory factory(
      LocalSandboxSettings::from_config(host::ConfigService({{"VESK_SANDBOX_DIR", root.string()}}, false)));
  EXPECT_FALSE(std::filesystem::exists(plain));
  EXPECT_FALSE(std::filesystem::exists(mounted));
  if (mounts) {
    EXPECT_FALSE(is_mount_point(mounted));
  }
  EXPECT_TRUE(std::filesystem::exists(unnamed));
  if (group) {
    EXPECT_FALSE(std::filesystem::exists(*group));
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vesk::code_interpreter::sandbox
