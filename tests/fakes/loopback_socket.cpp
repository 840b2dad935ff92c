#include "fakes/loopback_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace vesk::fakes {

int connect_loopback(int port, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::size_t unread_by_server(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::size_t unread = 0;
  const auto port_of = [](const std::string& address) {
    const auto colon = address.find(':');
    return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
  };
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto colon = queues.find(':');
    if (state == "0A" || colon == std::string::npos) continue;  // a listening socket's queue is of connections
    if (port_of(local) == port) {
      unread += std::stoull(queues.substr(colon + 1), nullptr, 16);  // received, not read
    } else if (port_of(remote) == port) {
      unread += std::stoull(queues.substr(0, colon), nullptr, 16);  // sent, not received
    }
  }
  return unread;
}

int connect_and_send(int port, std::string_view request) {
  const int fd = connect_loopback(port);
  if (fd >= 0) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

namespace {

// Reads into `received` until it holds `text`; false when the peer closed
// before it came.
bool read_until(int fd, std::string& received, std::string_view text) {
  char chunk[4096];
  while (received.find(text) == std::string::npos) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    received.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

// Reads the rest of an answer whose head is in `received`: its body up to
// the length the head names.
void read_body(int fd, std::string& received) {
  const std::size_t end = received.find("\r\n\r\n") + 4;
  std::size_t length = 0;
  for (std::size_t at = 0; at < end;) {
    const std::size_t eol = received.find("\r\n", at);
    std::string line = received.substr(at, eol - at);
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line.starts_with("content-length:")) length = std::stoul(line.substr(15));
    at = eol + 2;
  }
  char chunk[4096];
  while (received.size() < end + length) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return;
    received.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::string post_after_continue(int port, std::string_view head, std::string_view body) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "no connection";
  std::string received;
  if (send_all(fd, head) && read_until(fd, received, "\r\n\r\n") && received.starts_with("HTTP/1.1 100")) {
    received.clear();
    if (send_all(fd, body)) (void)read_until(fd, received, "\r\n\r\n");
  }
  if (received.find("\r\n\r\n") != std::string::npos) read_body(fd, received);
  ::close(fd);
  return received;
}

}  // namespace vesk::fakes
