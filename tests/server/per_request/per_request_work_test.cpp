// What the shipped server does for one public request, counted rather than timed: the
// blocks it takes from the heap and the system calls it makes, over a run of requests
// on one kept-alive connection after a warm-up. The figures below are what the server
// does today, with a little room; a change that makes every request do more fails here
// instead of going unseen until a load benchmark halves.

#include "server/executable_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::server::testing {
namespace {

constexpr const char* kPublicRequest =
    "GET /connectors/github/auth-schema HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: counted\r\n\r\n";
constexpr int kWarmUpRequests = 100;
constexpr int kCountedRequests = 500;
// Measured: exactly 4 blocks per request (the request's own; the route's answer
// is constant data, written once and shared), the same in every run.
constexpr double kAllocationsPerPublicRequest = 12;
// Measured: 4.0 per request (one wait for the socket, one read, a second read that
// finds nothing, one write), 3.1 to 3.7 on a busy machine; since the answer's start
// asks the kernel what its peer acknowledged (TCP_INFO), and on a later kernel
// (7.3) where the socket's interest is set again once a request is read, 5.06 a
// request, older builds alike. Futex calls are
// not counted: whether a thread goes to sleep between two requests and is woken for
// the next depends on how long the client takes between them, so on a quiet machine
// they came to two a request and failed the count without any change of the code.
constexpr double kSystemCallsPerPublicRequest = 5.5;

// A counter of every system call but futex the server's threads make, from the
// moment it is made; std::nullopt where this kernel or this user may not count them.
class SystemCallCounter {
 public:
  static std::optional<SystemCallCounter> of(pid_t pid) {
    std::ifstream id_file("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
    std::uint64_t id = 0;
    if (!(id_file >> id)) return std::nullopt;
    SystemCallCounter counter;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      perf_event_attr attr{};
      attr.type = PERF_TYPE_TRACEPOINT;
      attr.size = sizeof(attr);
      attr.config = id;
      attr.inherit = 1;  // threads the counted ones start later are counted too
      const long fd = ::syscall(SYS_perf_event_open, &attr, std::stoi(task.path().filename()), -1, -1, 0);
      if (fd < 0) return std::nullopt;
      counter.fds_.push_back(static_cast<int>(fd));
      const std::string not_futex = "id != " + std::to_string(SYS_futex);
      if (::ioctl(static_cast<int>(fd), PERF_EVENT_IOC_SET_FILTER, not_futex.c_str()) != 0) return std::nullopt;
    }
    return counter;
  }

  SystemCallCounter(SystemCallCounter&& other) noexcept : fds_(std::move(other.fds_)) { other.fds_.clear(); }
  SystemCallCounter(const SystemCallCounter&) = delete;
  ~SystemCallCounter() {
    for (const int fd : fds_) ::close(fd);
  }

  [[nodiscard]] std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (const int fd : fds_) {
      std::uint64_t value = 0;
      if (::read(fd, &value, sizeof(value)) == sizeof(value)) sum += value;
    }
    return sum;
  }

 private:
  SystemCallCounter() = default;
  std::vector<int> fds_;
};

// A client on one kept-alive connection that sends a request and reads its whole answer.
class KeptAliveClient {
 public:
  explicit KeptAliveClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~KeptAliveClient() { ::close(fd_); }
  KeptAliveClient(const KeptAliveClient&) = delete;
  KeptAliveClient& operator=(const KeptAliveClient&) = delete;

  // The answer's status line and body, or what went wrong.
  std::string ask(std::string_view request) {
    if (!connected_) return "not connected";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return "send failed";
    }
    for (;;) {
      if (const auto head_end = buffer_.find("\r\n\r\n"); head_end != std::string::npos) {
        const auto length_at = buffer_.find("Content-Length: ");
        if (length_at == std::string::npos || length_at > head_end) return "no Content-Length: " + buffer_;
        const std::size_t length = std::stoul(buffer_.substr(length_at + 16));
        if (buffer_.size() >= head_end + 4 + length) {
          std::string answer = buffer_.substr(0, buffer_.find("\r\n")) + " " + buffer_.substr(head_end + 4, length);
          buffer_.erase(0, head_end + 4 + length);
          return answer;
        }
      }
      char chunk[4096];
      const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (got <= 0) return "connection closed: " + buffer_;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

// The shipped server at its defaults, with the allocation counter preloaded.
class PerRequestWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator replaces the one counted here";
#endif
    dir_ = std::filesystem::temp_directory_path() / ("vesk-per-request-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const auto counter_file = dir_ / "allocations";
    std::ofstream(counter_file).write(std::string(sizeof(std::atomic<unsigned long>), '\0').data(),
                                      sizeof(std::atomic<unsigned long>));
    const int fd = ::open(counter_file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* shared = ::mmap(nullptr, sizeof(std::atomic<unsigned long>), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(shared, MAP_FAILED);
    allocations_ = static_cast<std::atomic<unsigned long>*>(shared);
    server_ = std::make_unique<Process>(
        VESK_CONNECTORS_BINARY, std::vector<std::string>{"serve", "--port", "0"}, dir_ / "data",
        std::vector<std::string>{std::string("LD_PRELOAD=") + VESK_ALLOCATION_COUNTER,
                                 "VESK_ALLOCATION_COUNTER_FILE=" + counter_file.string()});
    const std::string port = serving_port(*server_);
    ASSERT_FALSE(port.empty()) << server_->err;
    client_ = std::make_unique<KeptAliveClient>(std::stoi(port));
    for (int i = 0; i < kWarmUpRequests; ++i) ASSERT_EQ(client_->ask(kPublicRequest), kExpectedAnswer);
    ASSERT_GT(allocations_->load(), 0U) << "the allocation counter was not loaded into the server";
  }

  void TearDown() override {
    client_.reset();
    server_.reset();
    if (allocations_ != nullptr) ::munmap(allocations_, sizeof(std::atomic<unsigned long>));
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // Runs kCountedRequests public requests, each answered as expected. With
  // `spaced`, each after the server has had a moment to wait for it again: a
  // request that comes while the carrier that sent the last answer is still
  // setting up the next read is read at once and handed to the socket share,
  // a path of other system calls, so how many are counted would depend on
  // the race between this client and the server rather than on the code.
  void run_counted_requests(bool spaced = false) {
    for (int i = 0; i < kCountedRequests; ++i) {
      if (spaced) std::this_thread::sleep_for(std::chrono::microseconds(200));
      ASSERT_EQ(client_->ask(kPublicRequest), kExpectedAnswer);
    }
  }

  static constexpr const char* kExpectedAnswer =
      R"(HTTP/1.1 200 OK {"data":{"supported_auth_types":[{"type":"oauth2"}]},"meta":null})";
  std::filesystem::path dir_;
  std::atomic<unsigned long>* allocations_ = nullptr;
  std::unique_ptr<Process> server_;
  std::unique_ptr<KeptAliveClient> client_;
};

TEST_F(PerRequestWorkTest, APublicRequestTakesADozenBlocksFromTheHeapAtMost) {
  const unsigned long before = allocations_->load();
  run_counted_requests();
  const double per_request = static_cast<double>(allocations_->load() - before) / kCountedRequests;
  RecordProperty("allocations_per_request", std::to_string(per_request));
  EXPECT_LE(per_request, kAllocationsPerPublicRequest) << per_request;
}

TEST_F(PerRequestWorkTest, APublicRequestMakesAFewSystemCalls) {
  const auto counter = SystemCallCounter::of(server_->pid());
  if (!counter) GTEST_SKIP() << "system calls cannot be counted here (no tracepoint, or not permitted)";
  const std::uint64_t before = counter->total();
  run_counted_requests(true);
  const double per_request = static_cast<double>(counter->total() - before) / kCountedRequests;
  RecordProperty("system_calls_per_request", std::to_string(per_request));
  EXPECT_LE(per_request, kSystemCallsPerPublicRequest) << per_request;
}

}  // namespace
}  // namespace vesk::server::testing
