// Conversion children: what a running one holds, seen from outside through
// /proc and from inside by what it can reach; and how the server reads what
// one left in its directory.

#include "document/conversion_child.hpp"
#include "document/errors.hpp"
#include "document/temporary_directory.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/ended_process.hpp"
#include "fakes/hang_guard.hpp"
#include "host/cgroup/run_cgroup.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vesk::document {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value of `field` ("Uid", "CapEff", ...) in /proc/<pid>/status.
std::string status_field(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  return {};
}

// The process whose command line holds `marker`, other than this one.
std::optional<pid_t> find_process(const std::string& marker) {
  // Processes come and go while /proc is read: an entry that vanishes is skipped, not thrown.
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    const std::string cmdline = read_text(entry.path() / "cmdline");
    if (cmdline.find(marker) != std::string::npos && cmdline.find("/usr/bin/python3") == 0) return pid;
  }
  return std::nullopt;
}

std::string namespace_of(const std::string& pid, const char* kind) {
  std::error_code error;
  return fs::read_symlink("/proc/" + pid + "/ns/" + kind, error).string();
}

// The child waits, once started, until the test has looked at it from
// outside; then it tries to reach a host file every user may read and a
// listening socket on the host's loopback, and lists what it sees.
TEST(ConversionChild, HoldsNoPrivilegeAndReachesOnlyItsDirectory) {
  // Only a machine without bubblewrap may leave children unconfined here.
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap is not installed";
  ASSERT_TRUE(conversion_children_confined()) << "see the log for why children are not confined";
  char secret_name[] = "/tmp/vesk-child-secret-XXXXXX";
  const int secret = ::mkstemp(secret_name);
  ASSERT_GE(secret, 0);
  ::fchmod(secret, 0644);
  ::close(secret);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  const TemporaryDirectory directory;
  std::ofstream(directory.path() / "input") << "document";
  const std::string marker = "vesk-child-probe-" + std::to_string(::getpid());
  utils::ProcessSpec spec;
  spec.argv = {"/usr/bin/python3", "-I", "-c",
               "import os, socket, sys, time\n"
               "open('ready', 'w').close()\n"
               "deadline = time.time() + 600\n"
               "while not os.path.exists('go') and time.time() < deadline: time.sleep(0.02)\n"
               "def attempt(f):\n"
               "    try: f(); return 'reached'\n"
               "    except Exception as e: return type(e).__name__\n"
               "print('file', attempt(lambda: open(sys.argv[1]).read()))\n"
               "print('socket', attempt(lambda: socket.create_connection(('127.0.0.1', int(sys.argv[2])), 2)))\n"
               "print('root', ' '.join(sorted(os.listdir('/'))))\n"
               "print('directory', ' '.join(sorted(os.listdir('.'))))\n"
               "print('input', open(sys.argv[3]).read())\n",
               secret_name, std::to_string(ntohs(address.sin_port)), child_path(directory.path(), "input"), marker};
  spec.environment = std::vector<std::string>{"LANG=C.UTF-8"};
  spec.timeout = 2 * vesk::testing::kHangGuard;
  utils::ProcessOutcome outcome;
  std::string failure;
  std::atomic<bool> ended{false};
  // Joined however the test body ends, so a failure below is reported, not fatal.
  std::jthread run([&] {
    try {
      outcome = run_conversion_child(spec, directory.path());
    } catch (const std::exception& error) {
      failure = error.what();
    }
    ended = true;
  });

  // Seen from outside, while it waits; a child that ended before it was ready is not waited for.
  EXPECT_TRUE(vesk::testing::comes_true([&] { return ended || fs::exists(directory.path() / "ready"); },
                                        vesk::testing::kHangGuard))
      << "the child never started";
  if (ended) {
    run.join();
    ::close(listener);
    ::unlink(secret_name);
    FAIL() << "the child ended before it was ready: " << failure << " exit code " << outcome.exit_code << ": "
           << outcome.stderr_text << outcome.stdout_text;
  }
  const auto pid = find_process(marker);
  std::map<std::string, std::string> seen;
  if (pid) {
    for (const char* field : {"Uid", "CapEff", "CapPrm", "CapBnd", "NoNewPrivs", "Seccomp"}) {
      seen[field] = status_field(*pid, field);
    }
    for (const char* kind : {"net", "mnt", "user"}) {
      seen[kind] = namespace_of(std::to_string(*pid), kind) == namespace_of("self", kind) ? "the server's" : "own";
    }
  }
  std::ofstream(directory.path() / "go").close();
  run.join();
  ::close(listener);
  ::unlink(secret_name);

  ASSERT_TRUE(pid) << "the child was not found running";
  const std::string uid = std::to_string(::geteuid() == 0 ? 1879048191u : ::geteuid());
  EXPECT_EQ(seen["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
  for (const char* field : {"CapEff", "CapPrm", "CapBnd"}) EXPECT_EQ(seen[field], "0000000000000000") << field;
  EXPECT_EQ(seen["NoNewPrivs"], "1");
  EXPECT_EQ(seen["Seccomp"], "2");
  for (const char* kind : {"net", "mnt", "user"}) EXPECT_EQ(seen[kind], "own") << kind;
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
  EXPECT_EQ(outcome.stdout_text,
            "file FileNotFoundError\n"
            "socket PermissionError\n"
            "root bin data dev lib lib64 tmp usr\n"
            "directory go input ready\n"
            "input document\n");
}

// The child owns its directory: what the server reads back must be a file
// there, not what a link names, and a pipe must not hold the server.
TEST(ConversionChild, OutputIsReadOnlyFromAFileOfItsOwn) {
  const TemporaryDirectory directory;
  const fs::path dir = directory.path();
  std::ofstream(dir / "output") << "converted";
  std::ofstream(dir / "large") << std::string(2000, 'x');
  fs::create_symlink("/etc/hostname", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* error;  // empty: read
  };
  const Case cases[]{{"output", ""},
                     {"large", "The converter's output exceeds 1000 bytes"},
                     {"link", "The converter wrote no output"},
                     {"pipe", "The converter's output is not a file"},
                     {"missing", "The converter wrote no output"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const std::string bytes = read_child_output(dir / c.name, 1000);
      EXPECT_EQ(c.error, std::string()) << "read " << bytes.size() << " bytes";
      EXPECT_EQ(bytes, "converted");
    } catch (const DocumentError& error) {
      EXPECT_EQ(error.what(), std::string(c.error));
    }
  }
}

// A child's processes each stay inside its address-space limit, yet together
// hold three times it: the child's memory group counts them together.
TEST(ConversionChild, ItsProcessesAreCountedTogetherInAMemoryGroup) {
  if (!host::cgroup::CgroupPlaces::detect().has("memory")) GTEST_SKIP() << "no memory control group here";
  const std::string program =
      "import os, select, sys\n"
      "size = int(sys.argv[1]) << 20\n"
      "go_r, go_w = os.pipe()\n"
      "done_r, done_w = os.pipe()\n"
      "for i in range(3):\n"
      "    if os.fork() == 0:\n"
      "        os.close(go_w); os.close(done_r)\n"
      "        held = bytearray(size)\n"
      "        os.write(done_w, b'x'); os.read(go_r, 1); os._exit(0)\n"
      "os.close(go_r); os.close(done_w)\n"
      "got = ended = 0\n"
      "while got + ended < 3:\n"
      "    if select.select([done_r], [], [], 0.05)[0]: os.read(done_r, 1); got += 1\n"
      "    elif os.waitpid(-1, os.WNOHANG)[0]: ended += 1\n"
      "os.close(go_w)\n"
      "for i in range(3 - ended): os.wait()\n"
      "print(got)\n";
  for (const auto& [each_mb, over] : {std::pair{8, false}, std::pair{48, true}}) {
    SCOPED_TRACE(std::to_string(each_mb) + " MiB a process");
    const TemporaryDirectory directory;
    utils::ProcessSpec spec;
    spec.argv = {"/usr/bin/python3", "-I", "-c", program, std::to_string(each_mb)};
    spec.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    spec.limits.memory_bytes = 96UL << 20;
    spec.timeout = vesk::testing::kHangGuard;
    if (over) {
      EXPECT_THROW((void)run_conversion_child(spec, directory.path()), DocumentLimitError);
    } else {
      const auto outcome = run_conversion_child(spec, directory.path());
      EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
      EXPECT_EQ(outcome.stdout_text, "3\n");
    }
  }
}

// A server killed during conversions leaves its working directories with the
// callers' documents in them; the next start removes them, and only them.
TEST(ConversionChild, WorkingDirectoriesOfEndedServersAreRemoved) {
  // A folder of this test's own as the temporary folder: a server that other
  // tests start meanwhile sweeps the shared one at its start, and would take
  // the left-over directory before this test's own sweep sees it.
  const auto shared_base = std::filesystem::temp_directory_path();
  const auto base = shared_base / ("vesk-sweep-test-" + std::to_string(::getpid()));
  std::filesystem::create_directory(base);
  const char* const former = std::getenv("TMPDIR");
  const std::optional<std::string> former_tmpdir = former ? std::optional<std::string>(former) : std::nullopt;
  ::setenv("TMPDIR", base.c_str(), 1);
  const auto left = base / ("vesk-document-" + std::to_string(fakes::ended_process_id()) + "-t1");
  std::filesystem::create_directories(left / "inner");
  std::ofstream(left / "inner" / "caller.docx") << "document";
  const TemporaryDirectory live;  // this server's own
  const auto unnamed = base / ("vesk-document-unnamed-" + std::to_string(::getpid()));
  std::filesystem::create_directory(unnamed);

  EXPECT_GE(TemporaryDirectory::remove_left_over(), 1u);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(live.path()));
  EXPECT_TRUE(std::filesystem::exists(unnamed));
  if (former_tmpdir) {
    ::setenv("TMPDIR", former_tmpdir->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace vesk::document
