#pragma once
// A stand-in for an outside service that answers every request after a fixed
// wait, built to cost as little as possible so a benchmark measures the
// server calling it, not this: a few threads, each with its own listening
// socket on one port (the kernel spreads connections over them) and an epoll
// loop. All waits are equal, so each thread's pending answers are due in the
// order their requests came: a FIFO queue is the whole timer. Keeps
// connections alive unless the request says "Connection: close".

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vesk::bench {

class SlowUpstream {
 public:
  // Serves on 127.0.0.1:`port` with `threads` threads; never returns.
  [[noreturn]] static void serve(int port, std::chrono::milliseconds wait, unsigned threads) {
    std::vector<std::thread> loops;
    for (unsigned i = 1; i < threads; ++i) loops.emplace_back([port, wait] { Loop(port, wait).run(); });
    Loop(port, wait).run();
  }

 private:
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";

  class Loop {
   public:
    Loop(int port, std::chrono::milliseconds wait) : wait_(wait), poller_(::epoll_create1(0)) {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      const int on = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      ::listen(listener_, SOMAXCONN);
      watch(listener_);
    }

    [[noreturn]] void run() {
      std::vector<epoll_event> events(1024);
      for (;;) {
        const int n = ::epoll_wait(poller_, events.data(), static_cast<int>(events.size()), timeout_ms());
        for (int e = 0; e < n; ++e) {
          const int fd = events[e].data.fd;
          if (fd == listener_) {
            accept_all();
          } else {
            read_from(fd);
          }
        }
        answer_due();
      }
    }

   private:
    using Clock = std::chrono::steady_clock;

    struct Connection {
      std::string input;
      std::uint64_t generation = 0;
      bool closing = false;
    };
    struct Due {
      Clock::time_point at;
      int fd;
      std::uint64_t generation;
      bool close_after;
    };

    void watch(int fd) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      ::epoll_ctl(poller_, EPOLL_CTL_ADD, fd, &event);
    }

    void accept_all() {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0) return;
        Connection& connection = connections_[fd];
        connection.input.clear();
        connection.closing = false;
        ++connection.generation;
        watch(fd);
      }
    }

    void read_from(int fd) {
      Connection& connection = connections_[fd];
      char buffer[4096];
      for (;;) {
        const ssize_t r = ::recv(fd, buffer, sizeof(buffer), 0);
        if (r > 0) {
          connection.input.append(buffer, static_cast<std::size_t>(r));
          continue;
        }
        if (r == 0 || errno != EAGAIN) {
          close_connection(fd, connection);
          return;
        }
        break;
      }
      for (auto end = connection.input.find("\r\n\r\n"); end != std::string::npos;
           end = connection.input.find("\r\n\r\n")) {
        const bool close_after = std::string_view(connection.input).substr(0, end).find("Connection: close") !=
                                 std::string_view::npos;
        due_.push_back({Clock::now() + wait_, fd, connection.generation, close_after});
        connection.input.erase(0, end + 4);
      }
    }

    void answer_due() {
      const auto now = Clock::now();
      while (!due_.empty() && due_.front().at <= now) {
        const Due due = due_.front();
        due_.pop_front();
        auto it = connections_.find(due.fd);
        if (it == connections_.end() || it->second.generation != due.generation || it->second.closing) continue;
        (void)::send(due.fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
        if (due.close_after) close_connection(due.fd, it->second);
      }
    }

    void close_connection(int fd, Connection& connection) {
      connection.closing = true;
      ++connection.generation;
      ::epoll_ctl(poller_, EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
    }

    [[nodiscard]] int timeout_ms() const {
      if (due_.empty()) return -1;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_.front().at - Clock::now());
      return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }

    std::chrono::milliseconds wait_;
    int poller_;
    int listener_ = -1;
    std::unordered_map<int, Connection> connections_;
    std::deque<Due> due_;
  };
};

}  // namespace vesk::bench
