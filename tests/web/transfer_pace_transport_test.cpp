// A transfer is cut for stalling, never for being slow: a body is judged by
// what arrived lately, so a fast start buys a trickle no time, while one
// that keeps coming arrives whole; an answer's reader is judged by what it
// takes, so steady slow readers get every byte, with a small receive buffer
// or the usual one, and a reader that takes next to nothing is still cut.

#include "fakes/comes_true.hpp"
#include "host/runtime/spool.hpp"
#include "raw_http.hpp"
#include "web/http_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

// Named apart: the tests of a module are built together in one unit.
namespace vesk::web::transfer_pace {
namespace {

using host::runtime::spool;
using vesk::testing::comes_true;
using web::testing::RawConnection;

constexpr std::size_t kKiB = 1024;

// An answer whose every 4 KiB differs from its neighbours, so a piece sent
// twice, or one skipped, shows.
std::string patterned(std::size_t size) {
  std::string body(size, 'a');
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
  return body;
}

void receive_little(const RawConnection& connection) {
  const int small = 4 * 1024;
  ASSERT_EQ(::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
}

// A slow reader: takes at most `step` bytes now, without waiting; false once the server has closed.
bool take(RawConnection& connection, std::string& received, std::size_t step) {
  std::string buffer(step, '\0');
  const ssize_t n = ::recv(connection.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n > 0) received.append(buffer.data(), static_cast<std::size_t>(n));
  return n != 0 && !(n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Reads on at full speed until the server closes or `whole` bytes are in; the answer's body.
std::string read_rest(RawConnection& connection, std::string received, std::size_t whole) {
  std::string buffer(256 * kKiB, '\0');
  while (received.size() < whole) {
    const ssize_t n = ::recv(connection.fd(), buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received.append(buffer.data(), static_cast<std::size_t>(n));
  }
  const auto blank = received.find("\r\n\r\n");
  return blank == std::string::npos ? std::string() : received.substr(blank + 4);
}

// With a two-second body time: a body that sent 1 MiB at once and then a
// byte every quarter second would once have been given a second per KiB, a
// quarter of an hour; it is cut by its windows. One that sends 4 KiB every
// 50 ms arrives whole, through the spool.
TEST(TransferPaceTransportTest, ABodysFastStartBuysItsTrickleNoTimeAndASteadyBodyArrivesWhole) {
  auto app = std::make_shared<App>();
  app->post("/length", [](Request& r) { return text_response(std::to_string(r.body.size())); });
  ServerSettings settings;
  settings.body_timeout_seconds = 2;
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);
  const auto head = [](std::size_t length) {
    return "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };

  RawConnection banked(port);
  ASSERT_TRUE(banked.send(head(4 * kKiB * kKiB) + std::string(kKiB * kKiB, 'b')));
  bool cut = false;
  for (int byte = 0; byte < 240 && !cut; ++byte) cut = !banked.send("b") || banked.closed_by_server(250);
  EXPECT_TRUE(cut) << "a trickle after a fast start kept its body open for a minute";

  constexpr std::size_t kSteady = 256 * kKiB;
  RawConnection steady(port);
  ASSERT_TRUE(steady.send(head(kSteady)));
  for (std::size_t sent = 0; sent < kSteady; sent += 4 * kKiB) {
    ASSERT_TRUE(steady.send(std::string(4 * kKiB, 's'))) << "cut after " << sent << " bytes";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string answer = steady.read_until("\r\n\r\n" + std::to_string(kSteady));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << steady.received();
}

struct ReaderServer {
  static constexpr std::size_t kAnswer = 1024 * kKiB;
  std::shared_ptr<App> app = std::make_shared<App>();
  std::unique_ptr<HttpServer> server;
  int port = 0;
  std::size_t spooled_before = spool().used();

  ReaderServer() {
    app->get("/big", [](Request&) { return text_response(patterned(kAnswer)); });
    ServerSettings settings;
    settings.write_timeout_seconds = 2;
    server = std::make_unique<HttpServer>(app, settings);
    port = server->start("127.0.0.1", 0);
  }
};

constexpr std::string_view kGetBig = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";

// With a two-second write time, a reader taking 16 KiB a second through a
// 4 KiB receive buffer, and one taking 32 KiB a second through the usual
// one: the socket turns writable only once 64 KiB or more has drained, four
// seconds and more apart, but each reader is seen taking bytes, and each
// gets every byte of a 1 MiB answer (read on at full speed once 128 and 256
// KiB are in).
TEST(TransferPaceTransportTest, SteadySlowReadersGetTheWholeAnswerWithSmallOrUsualReceiveBuffers) {
  ReaderServer target;
  RawConnection small(target.port);
  receive_little(small);
  RawConnection usual(target.port);
  ASSERT_TRUE(small.send(kGetBig));
  ASSERT_TRUE(usual.send(kGetBig));
  std::string from_small;
  std::string from_usual;
  bool small_open = true;
  bool usual_open = true;
  while ((small_open && from_small.size() < 128 * kKiB) || (usual_open && from_usual.size() < 256 * kKiB)) {
    if (from_small.size() < 128 * kKiB) small_open = small_open && take(small, from_small, kKiB);
    if (from_usual.size() < 256 * kKiB) usual_open = usual_open && take(usual, from_usual, 2 * kKiB);
    std::this_thread::sleep_for(std::chrono::milliseconds(62));
  }
  const std::string expected = patterned(ReaderServer::kAnswer);
  for (auto* reader : {&small, &usual}) {
    std::string& received = reader == &small ? from_small : from_usual;
    SCOPED_TRACE(reader == &small ? "4 KiB receive buffer" : "usual receive buffer");
    const auto blank = received.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    const std::string body = read_rest(*reader, received, blank + 4 + ReaderServer::kAnswer);
    EXPECT_EQ(body.size(), ReaderServer::kAnswer) << "a steady reader was cut off";
    EXPECT_TRUE(body == expected) << "the answer came back changed";
  }
}

// A reader taking a byte every quarter second through a 4 KiB receive
// buffer never lets the server see it take anything (its window stays shut
// until a few KiB are free): its answer is cut, and its spooled rest given
// back.
TEST(TransferPaceTransportTest, AReaderTakingNextToNothingIsStillCut) {
  ReaderServer target;
  RawConnection reader(target.port);
  receive_little(reader);
  ASSERT_TRUE(reader.send(kGetBig));
  std::string received;
  ASSERT_TRUE(comes_true([&] { return spool().used() > target.spooled_before; }))
      << "the answer was never spooled";
  EXPECT_TRUE(comes_true(
      [&] {
        (void)take(reader, received, 1);
        return spool().used() == target.spooled_before;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(250)))
      << "a reader taking a byte every quarter second kept its answer for a minute";
  const std::string body = read_rest(reader, received, ReaderServer::kAnswer + 4 * kKiB);
  EXPECT_LT(body.size(), ReaderServer::kAnswer) << "the answer went out whole after all";
}

}  // namespace
}  // namespace vesk::web::transfer_pace
