#include "fakes/raw_service.hpp"

#include "web/content_coding.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vesk::fakes {
namespace {

// How often blocked reads and writes look whether the service is stopping.
constexpr int kLookMs = 50;

}  // namespace

std::string gzip(std::string_view data) { return web::gzip_compress(data); }

struct RawConnection::Shared {
  RawService::Serve serve;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> bytes_sent{0};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::size_t connections = 0;  // under mutex
  std::size_t closed = 0;       // under mutex
  std::vector<std::thread> threads;
  std::thread acceptor;

  void count(std::size_t& counter) {
    {
      std::lock_guard lock(mutex);
      ++counter;
    }
    changed.notify_all();
  }

  bool wait_for(const std::size_t& counter, std::size_t wanted, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return counter >= wanted; });
  }

  void accept_loop() {
    while (!stopping.load()) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, kLookMs) <= 0) continue;
      const int socket = ::accept(listener, nullptr, nullptr);
      if (socket < 0) continue;
      count(connections);
      std::lock_guard lock(mutex);
      threads.emplace_back([this, socket] {
        RawConnection connection(socket, *this);
        serve(connection);
        ::close(socket);
      });
    }
  }
};

void RawConnection::note_closed() {
  if (closed_) return;
  closed_ = true;
  shared_.count(shared_.closed);
}

std::string RawConnection::read_request() {
  std::string in;
  std::size_t wanted = std::string::npos;
  char buffer[4096];
  while (!shared_.stopping.load()) {
    if (wanted == std::string::npos) {
      if (const auto end = in.find("\r\n\r\n"); end != std::string::npos) {
        std::size_t length = 0;
        for (const char* name : {"Content-Length:", "content-length:"}) {
          if (const auto at = in.find(name); at != std::string::npos && at < end) {
            length = std::strtoul(in.c_str() + at + std::char_traits<char>::length(name), nullptr, 10);
          }
        }
        wanted = end + 4 + length;
      }
    }
    if (wanted != std::string::npos && in.size() >= wanted) return in;
    pollfd p{socket_, POLLIN, 0};
    if (::poll(&p, 1, kLookMs) <= 0) continue;
    const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
    if (got <= 0) {
      note_closed();
      return {};
    }
    in.append(buffer, static_cast<std::size_t>(got));
  }
  return {};
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (shared_.stopping.load() || closed_) return false;
    pollfd p{socket_, POLLOUT, 0};
    if (::poll(&p, 1, kLookMs) <= 0) continue;
    if ((p.revents & (POLLERR | POLLHUP)) != 0) {
      note_closed();
      return false;
    }
    const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      note_closed();
      return false;
    }
    shared_.bytes_sent.fetch_add(static_cast<std::size_t>(sent));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool RawConnection::wait_for_close() {
  char buffer[4096];
  while (!shared_.stopping.load() && !closed_) {
    pollfd p{socket_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, kLookMs) <= 0) continue;
    const ssize_t got = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) note_closed();
  }
  return closed_;
}

RawService::RawService(Serve serve) : shared_(std::make_unique<RawConnection::Shared>()) {
  shared_->serve = std::move(serve);
  shared_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (shared_->listener < 0 || ::bind(shared_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(shared_->listener, 1024) != 0 ||
      ::getsockname(shared_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (shared_->listener >= 0) ::close(shared_->listener);
    throw std::runtime_error("the raw loopback service could not listen");
  }
  shared_->port = ntohs(address.sin_port);
  shared_->acceptor = std::thread([shared = shared_.get()] { shared->accept_loop(); });
}

RawService::~RawService() {
  shared_->stopping = true;
  shared_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(shared_->mutex);
    threads.swap(shared_->threads);
  }
  for (auto& thread : threads) thread.join();
  ::close(shared_->listener);
}

int RawService::port() const noexcept { return shared_->port; }

std::string RawService::base_url() const { return "http://127.0.0.1:" + std::to_string(shared_->port); }

std::size_t RawService::connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->connections;
}

std::size_t RawService::closed_by_client() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->closed;
}

std::size_t RawService::bytes_sent() const { return shared_->bytes_sent.load(); }

bool RawService::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  return shared_->wait_for(shared_->connections, count, timeout);
}

bool RawService::wait_for_closed(std::size_t count, std::chrono::milliseconds timeout) const {
  return shared_->wait_for(shared_->closed, count, timeout);
}

}  // namespace vesk::fakes
