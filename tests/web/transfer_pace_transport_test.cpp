// A transfer is cut for stalling, never for being slow: a body is judged by
// what arrived lately, so a fast start buys a trickle no time, while one
// that keeps coming arrives whole; an answer's reader is judged by what it
// takes, so steady slow readers get every byte, with a small receive buffer
// or the usual one, pipelining their requests or not, and a reader that
// takes next to nothing is still cut.

#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/loopback_socket.hpp"
#include "host/runtime/spool.hpp"
#include "raw_http.hpp"
#include "web/http_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// A reader's socket, with a receive buffer of `receive_buffer` bytes set
// before it connects (0: the usual one).
class Reader {
 public:
  Reader(int port, int receive_buffer) : fd_(fakes::connect_loopback(port, receive_buffer)) {}
  ~Reader() {
    if (fd_ >= 0) ::close(fd_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  bool ask(std::string_view request) { return fakes::send_all(fd_, request); }
  // Takes at most `most` bytes now, without waiting; false once the server has closed.
  bool take(std::size_t most) {
    std::string buffer(std::max<std::size_t>(most, 1), '\0');
    const ssize_t n = ::recv(fd_, buffer.data(), most, MSG_DONTWAIT);
    if (n > 0) received.append(buffer.data(), static_cast<std::size_t>(n));
    return n != 0 && !(n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // Reads on at full speed until the server closes or the answer is in
  // whole (its head's Content-Length long); the answer's body.
  std::string read_rest() {
    std::string buffer(256 * kKiB, '\0');
    for (;;) {
      if (const auto whole = answer_size(); whole && received.size() >= *whole) break;
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received.append(buffer.data(), static_cast<std::size_t>(n));
    }
    const auto blank = received.find("\r\n\r\n");
    return blank == std::string::npos ? std::string() : received.substr(blank + 4);
  }

  std::string received;

 private:
  // The whole answer's length, once its head is in.
  [[nodiscard]] std::optional<std::size_t> answer_size() const {
    const auto blank = received.find("\r\n\r\n");
    const auto length = received.find("Content-Length: ");
    if (blank == std::string::npos || length == std::string::npos || length > blank) return std::nullopt;
    return blank + 4 + std::stoull(received.substr(length + 16));
  }

  int fd_;
};

// With a five-second body time (a busy machine may hold the sender up for
// a second or two): a body that sent 1 MiB at once and then a
// byte every quarter second would once have been given a second per KiB, a
// quarter of an hour; it is cut by its windows. One that sends 4 KiB every
// 50 ms arrives whole, through the spool.
TEST(TransferPaceTransportTest, ABodysFastStartBuysItsTrickleNoTimeAndASteadyBodyArrivesWhole) {
  auto app = std::make_shared<App>();
  app->post("/length", [](Request& r) { return text_response(std::to_string(r.body.size())); });
  ServerSettings settings;
  settings.body_timeout_seconds = 5;
  settings.max_public_body_bytes = settings.max_body_bytes;
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);
  const auto head = [](std::size_t length) {
    return "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };

  RawConnection banked(port);
  ASSERT_TRUE(banked.send(head(4 * kKiB * kKiB) + std::string(kKiB * kKiB, 'b')));
  // A byte every quarter second until the server cuts the body, or for the
  // hang guard, well short of the quarter hour the old pace gave it.
  bool cut = false;
  for (const auto until = std::chrono::steady_clock::now() + vesk::testing::kHangGuard;
       !cut && std::chrono::steady_clock::now() < until;) {
    cut = !banked.send("b") || banked.closed_by_server(250);
  }
  EXPECT_TRUE(cut) << "a trickle after a fast start kept its body open";
  EXPECT_EQ(banked.received(), "") << "cut for its time, not answered";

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

// A chunked body is judged by its data alone, never by its framing. With a
// two-second body time, one sending a byte of data every tenth of a second,
// each in a chunk wrapped in a hundred bytes of extension, brings a KiB a
// second of framing and ten bytes of body: it is cut within its first
// windows, unanswered. One whose extensions pass all its data allows them
// is refused at once, naming the bound.
TEST(TransferPaceTransportTest, AChunkedBodyIsJudgedByItsDataNotItsFraming) {
  auto app = std::make_shared<App>();
  app->post("/length", [](Request& r) { return text_response(std::to_string(r.body.size())); });
  ServerSettings settings;
  settings.body_timeout_seconds = 2;
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);
  const std::string head = "POST /length HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

  RawConnection framed(port);
  ASSERT_TRUE(framed.send(head));
  const std::string chunk = "1;x=" + std::string(100, 'e') + "\r\nb\r\n";
  // Until the server cuts the body, or for the hang guard, well short of the
  // quarter hour a body limit's second per KiB would give it.
  bool cut = false;
  for (const auto until = std::chrono::steady_clock::now() + vesk::testing::kHangGuard;
       !cut && std::chrono::steady_clock::now() < until;) {
    cut = !framed.send(chunk) || framed.closed_by_server(100);
  }
  EXPECT_TRUE(cut) << "a KiB a second of chunk framing kept a body of ten bytes a second open";
  EXPECT_EQ(framed.received(), "") << "cut for its time, not answered";

  std::string extensions;
  for (int i = 0; i < 200; ++i) extensions += "1;x=" + std::string(1000, 'e') + "\r\nb\r\n";
  RawConnection extended(port);
  (void)extended.send(head + extensions);
  const std::string refused = extended.read_until("\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused;
  EXPECT_FALSE(extended.read_until("for each byte of data").empty()) << extended.received();
}

struct ReaderServer {
  static constexpr std::size_t kAnswer = 512 * kKiB;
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
// 4 KiB receive buffer, one taking 32 KiB a second through the usual one,
// and one taking 1.2 KiB a second through it: the socket turns writable again only once 64 KiB or more has
// drained, four seconds and more apart, and the usual buffer's window opens
// again only a bunch of about 128 KiB at a time, but each reader is seen
// taking bytes and each gets every byte of a 512 KiB answer (read on at full
// speed once 96 and 256 KiB are in). A reader slowed further by a busy
// machine is only more likely to have been cut before.
TEST(TransferPaceTransportTest, SteadySlowReadersGetTheWholeAnswerWithSmallOrUsualReceiveBuffers) {
  ReaderServer target;
  struct Steady {
    const char* what;
    int receive_buffer;
    std::size_t bytes_per_second;
    std::size_t slowly;
  };
  // The last reads its first 200 KiB at 1.2 KiB a second: its window opens
  // again only once it has read most of what its buffer took, the second
  // time a minute and a half after the first, past what the buffer's first
  // fill bought it; it is judged from the look before each bunch, not from
  // the last look that found one, and never cut.
  const std::vector<Steady> cases = {{"4 KiB receive buffer", 4 * 1024, 16 * kKiB, 96 * kKiB},
                                     {"usual receive buffer", 0, 32 * kKiB, 256 * kKiB},
                                     {"usual receive buffer at 1.2 KiB/s", 0, 1229, 200 * kKiB}};
  std::vector<std::unique_ptr<Reader>> readers;
  for (const Steady& c : cases) {
    readers.push_back(std::make_unique<Reader>(target.port, c.receive_buffer));
    ASSERT_TRUE(readers.back()->connected());
    ASSERT_TRUE(readers.back()->ask(kGetBig));
  }
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::optional<std::string>> bodies(cases.size());
  for (bool slow = true; slow;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    slow = false;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      Reader& reader = *readers[i];
      if (bodies[i]) continue;
      // Read slowly as far as it is to be, it reads the rest at once.
      bool open = true;
      if (reader.received.size() < cases[i].slowly) {
        // What is due by now at the reader's rate, not more.
        const auto due = static_cast<std::size_t>(seconds * static_cast<double>(cases[i].bytes_per_second));
        if (due > reader.received.size()) open = reader.take(due - reader.received.size());
      }
      if (!open || reader.received.size() >= cases[i].slowly) {
        bodies[i] = reader.read_rest();
      } else {
        slow = true;
      }
    }
  }
  const std::string expected = patterned(ReaderServer::kAnswer);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(bodies[i]->size(), ReaderServer::kAnswer) << "a steady reader was cut off";
    EXPECT_TRUE(*bodies[i] == expected) << "the answer came back changed";
  }
}

// A reader taking a byte every quarter second through a 4 KiB receive
// buffer never lets the server see it take anything more (its window stays
// shut until a few KiB are free): once the time for what it took at first is
// up its answer is cut, and its spooled rest given back.
TEST(TransferPaceTransportTest, AReaderTakingNextToNothingIsStillCut) {
  ReaderServer target;
  Reader reader(target.port, 4 * 1024);
  ASSERT_TRUE(reader.connected());
  ASSERT_TRUE(reader.ask(kGetBig));
  ASSERT_TRUE(comes_true([&] { return spool().used() > target.spooled_before; }))
      << "the answer was never spooled";
  EXPECT_TRUE(comes_true(
      [&] {
        (void)reader.take(1);
        return spool().used() == target.spooled_before;
      },
      vesk::testing::kHangGuard, std::chrono::milliseconds(250)))
      << "a reader taking a byte every quarter second kept its answer for two minutes";
  const std::string body = reader.read_rest();
  EXPECT_LT(body.size(), ReaderServer::kAnswer) << "the answer went out whole after all";
}

// What the peer takes of one answer buys the next no time: a reader that
// took a whole answer through a 4 KiB receive buffer, much of it after the
// server had handed the last bytes to the kernel, asks again and reads
// nothing. Counted for the second answer, those bytes would have let it
// wait minutes; it is cut once its own write time is up.
TEST(TransferPaceTransportTest, WhatAReaderTookOfOneAnswerBuysTheNextNoTime) {
  ReaderServer target;
  Reader reader(target.port, 4 * 1024);
  ASSERT_TRUE(reader.connected());
  ASSERT_TRUE(reader.ask(kGetBig));
  ASSERT_EQ(reader.read_rest().size(), ReaderServer::kAnswer);
  ASSERT_TRUE(comes_true([&] { return spool().used() == target.spooled_before; }));

  reader.received.clear();
  ASSERT_TRUE(reader.ask(kGetBig));
  ASSERT_TRUE(comes_true([&] { return spool().used() > target.spooled_before; }))
      << "the second answer was never spooled";
  EXPECT_TRUE(comes_true([&] { return spool().used() == target.spooled_before; }, vesk::testing::kHangGuard))
      << "the second answer was kept past its write time by what was taken of the first";
}

// A reader pipelining its requests: both asked at once through a 4 KiB
// receive buffer, the first answer read fast until 128 KiB of it is left,
// then 16 KiB a second until 32 KiB of the second answer's body is in. The
// server hands the first answer's tail to its kernel long before the reader
// takes it, and begins the second; the reader acknowledging that tail is
// its reading on, which keeps the second answer's two-second write time
// going: both answers come whole. A reader slowed further by a busy
// machine has its pace's time (at least eight seconds) from each bunch.
TEST(TransferPaceTransportTest, APipeliningReaderTakingTheFirstAnswersTailSlowlyIsNeverCut) {
  ReaderServer target;
  Reader reader(target.port, 4 * 1024);
  ASSERT_TRUE(reader.connected());
  ASSERT_TRUE(reader.ask(std::string(kGetBig) + std::string(kGetBig)));
  const auto first_head = [&] { return reader.received.find("\r\n\r\n"); };
  const auto read_fast_until = [&](std::size_t size) {
    while (reader.received.size() < size) {
      if (!reader.take(std::min<std::size_t>(size - reader.received.size(), 64 * kKiB))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  ASSERT_TRUE(read_fast_until(1024)) << "no answer came";
  ASSERT_NE(first_head(), std::string::npos);
  const std::size_t first_whole = first_head() + 4 + ReaderServer::kAnswer;
  ASSERT_TRUE(read_fast_until(first_whole - 128 * kKiB)) << "cut while reading fast";

  // The rest of the first answer, the second's head and 32 KiB of its body, at 16 KiB a second.
  const std::size_t slowly_until = first_whole + 1024 + 32 * kKiB;
  const std::size_t slow_from = reader.received.size();
  const auto began = std::chrono::steady_clock::now();
  bool open = true;
  while (open && reader.received.size() < slowly_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const auto due = slow_from + static_cast<std::size_t>(seconds * 16 * kKiB);
    if (due > reader.received.size()) {
      open = reader.take(std::min(due, slowly_until) - reader.received.size());
    }
  }
  ASSERT_TRUE(open) << "cut after " << reader.received.size() - slow_from << " bytes read slowly";

  const std::string first_body = reader.received.substr(first_head() + 4, ReaderServer::kAnswer);
  EXPECT_TRUE(first_body == patterned(ReaderServer::kAnswer)) << "the first answer came back changed";
  reader.received.erase(0, first_whole);
  const std::string second_body = reader.read_rest();
  EXPECT_EQ(second_body.size(), ReaderServer::kAnswer) << "the second answer was cut";
  EXPECT_TRUE(second_body == patterned(ReaderServer::kAnswer)) << "the second answer came back changed";
}

}  // namespace
}  // namespace vesk::web::transfer_pace
