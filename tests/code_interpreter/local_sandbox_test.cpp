// The local backend against the real bubblewrap and python3 of this machine.

#include "code_interpreter/sandbox/local_sandbox.hpp"
#include "host/config_service.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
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
  auto started = std::chrono::steady_clock::now();
  // The limit leaves Python time to start and print on a loaded machine.
  auto result = run("import time\nprint('started')\nwhile True: time.sleep(0.1)", 4);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(result.status, kStatusTimeout);
  EXPECT_EQ(result.stdout_text, "started\n");
  EXPECT_EQ(result.error, "Execution timed out after 4 seconds");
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

TEST_F(LocalSandboxTest, MemoryLimitStopsAHugeAllocation) {
  auto result = run("x = bytearray(8 * 1024 * 1024 * 1024)\nprint('allocated')");
  EXPECT_EQ(result.status, kStatusError);
  EXPECT_EQ(result.error, "MemoryError");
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
  try {
    (void)capped.create({});
    FAIL() << "a second run was admitted";
  } catch (const SandboxRefusal& refusal) {
    EXPECT_EQ(refusal.status_code(), 503);
  }
  first->terminate();
  EXPECT_NO_THROW((void)capped.create({}));
}

}  // namespace
}  // namespace vesk::code_interpreter::sandbox
