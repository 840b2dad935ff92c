// What waits on a slow reader waits on disk, not in memory: an answer the
// kernel does not take at once moves to a spool file and is sent from there
// as the peer reads, its memory given back at once; a constant document is
// sent from its one shared buffer whoever leaves it unread; and a connection
// waiting for its next request keeps next to nothing.

#include "fakes/comes_true.hpp"
#include "fakes/memory_budget_limits.hpp"
#include "fakes/spool_limits.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/spool.hpp"
#include "host/runtime/verified_owner.hpp"
#include "raw_http.hpp"
#include "web/http_server.hpp"
#include "web/prepared_json.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Named apart: the tests of a module are built together in one unit.
namespace vesk::web::answer_spool {
namespace {

using host::runtime::HeldFor;
using host::runtime::memory_budget;
using host::runtime::MemoryBudget;
using host::runtime::MemoryOwner;
using host::runtime::spool;
using web::testing::raw_exchange;
using web::testing::RawConnection;
using vesk::testing::comes_true;

constexpr std::size_t kMiB = std::size_t{1} << 20U;

// "X-Api-Key: <key>" is taken as verified: the answer is that key's.
std::optional<MemoryOwner> key_of(const Request& request) {
  const std::string* key = request.headers.find("X-Api-Key");
  if (key == nullptr) return std::nullopt;
  return MemoryBudget::owner_of(*key, "");
}

void verify(Request& request) {
  if (const auto owner = key_of(request)) {
    request.verified_owner = std::make_shared<host::runtime::VerifiedOwner>();
    request.verified_owner->verified(*owner);
  }
}

std::string keyed_get(std::string_view path, std::string_view key) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nX-Api-Key: " + std::string(key) + "\r\n\r\n";
}

// A socket that takes little of an answer before its reader reads.
void take_little(const RawConnection& connection) {
  const int small = 16 * 1024;
  ASSERT_EQ(::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
}

// The body of an answer read whole from `connection` (the head's
// Content-Length long, what it received already included), reading `step`
// bytes at a time and pausing between reads as a slow reader would; what
// came when the server closed first.
std::string read_answer_slowly(RawConnection& connection, std::size_t step, std::chrono::milliseconds pause) {
  std::string received = connection.received();
  std::vector<char> buffer(step);
  std::optional<std::size_t> whole;
  for (;;) {
    const ssize_t n = ::recv(connection.fd(), buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received.append(buffer.data(), static_cast<std::size_t>(n));
    const auto blank = received.find("\r\n\r\n");
    if (!whole && blank != std::string::npos) {
      const auto at = received.find("Content-Length: ");
      if (at == std::string::npos || at > blank) break;
      whole = blank + 4 + std::stoull(received.substr(at + 16));
    }
    if (whole && received.size() >= *whole) break;
    std::this_thread::sleep_for(pause);
  }
  const auto blank = received.find("\r\n\r\n");
  return blank == std::string::npos ? std::string() : received.substr(blank + 4);
}

// An answer whose every 4 KiB differs from its neighbours, so a piece sent
// twice, or one skipped, shows.
std::string patterned(std::size_t size) {
  std::string body(size, 'a');
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
  return body;
}

struct AnswerServer {
  std::shared_ptr<App> app = std::make_shared<App>();
  std::unique_ptr<HttpServer> server;
  int port = 0;

  explicit AnswerServer(ServerSettings settings = {}) {
    // Nothing here ends by a timeout while a test runs.
    settings.write_timeout_seconds = 600;
    settings.keep_alive_seconds = 600;
    server = std::make_unique<HttpServer>(app, settings);
  }
  void start() { port = server->start("127.0.0.1", 0); }
};

// An answer its reader takes a few KB at a time, with pauses, waits on disk:
// its memory is given back once the kernel has taken what it takes at once,
// another key that needs most of the budget is served meanwhile, and the
// reader gets every byte.
TEST(AnswerSpoolTransportTest, ASlowSteadyReaderGetsTheWholeAnswerWhileAnotherKeyIsServed) {
  const fakes::MemoryBudgetLimits budget(16 * kMiB, 8 * kMiB, 4 * kMiB);
  constexpr std::size_t kAnswer = 12 * kMiB;
  AnswerServer target;
  target.app->get("/big", [](Request& r) {
    verify(r);
    return text_response(patterned(kAnswer));
  });
  target.app->get("/hold", [](Request& r) {
    verify(r);
    const MemoryOwner owner = key_of(r).value_or(MemoryOwner{});
    host::runtime::admit_work(owner);
    host::runtime::Permit held(HeldFor::outside_answer, owner);
    held.grow(12 * kMiB);
    return text_response("held");
  });
  target.start();
  const std::size_t spooled_before = spool().used();

  RawConnection reader(target.port);
  take_little(reader);
  ASSERT_TRUE(reader.send(keyed_get("/big", "reader")));
  // Counted in memory once made, before its head goes out; then moved to
  // disk, past what the sockets took at once: what stays counted is its head.
  ASSERT_FALSE(reader.read_until("\r\n\r\n").empty());
  EXPECT_TRUE(comes_true([] { return memory_budget().used(HeldFor::answer) < 64 * 1024; }))
      << memory_budget().used(HeldFor::answer);
  EXPECT_GT(spool().used(), spooled_before) << "the answer was never spooled";

  // Another key needs three quarters of the budget: there is room for it.
  const auto served = raw_exchange(target.port, keyed_get("/hold", "other"));
  EXPECT_EQ(served.status, 200) << served.head << served.body;

  const std::string expected = patterned(kAnswer);
  const std::string body = read_answer_slowly(reader, 256 * 1024, std::chrono::milliseconds(2));
  EXPECT_EQ(body.size(), kAnswer) << "a steady reader was cut off";
  EXPECT_TRUE(body == expected) << "the answer came back changed";
  // Once read, its file is gone and nothing is left counted.
  EXPECT_TRUE(comes_true([&] { return spool().used() == spooled_before; })) << spool().used();
  EXPECT_TRUE(comes_true([] { return fakes::held_for_requests() == 0; })) << fakes::held_for_requests();
}

// Answers one key leaves unread hold none of the memory budget once they
// wait on disk: another key is served at once, however much it needs, and
// no unread answer is cut for it; each is still read whole later.
TEST(AnswerSpoolTransportTest, UnreadAnswersGiveTheirMemoryBackAndKeepNoOtherKeyOut) {
  const fakes::MemoryBudgetLimits budget(64 * kMiB, 32 * kMiB, 16 * kMiB);
  fakes::MemoryBudgetLimits::others_wait({MemoryBudget::owner_of("nobody", "")});  // the shares bind
  constexpr std::size_t kAnswer = 12 * kMiB;
  AnswerServer target;
  target.app->get("/answer", [](Request& r) {
    verify(r);
    return text_response(std::string(kAnswer, 'u'));
  });
  target.app->get("/hold", [](Request& r) {
    verify(r);
    const MemoryOwner owner = key_of(r).value_or(MemoryOwner{});
    host::runtime::admit_work(owner);
    host::runtime::Permit held(HeldFor::outside_answer, owner);
    held.grow(30 * kMiB);
    return text_response("held");
  });
  target.start();
  const MemoryOwner unread_key = MemoryBudget::owner_of("unread", "");
  std::vector<std::unique_ptr<RawConnection>> unread;
  for (int i = 0; i < 4; ++i) {
    // Four answers, more than the key's share, nobody reads yet.
    unread.push_back(std::make_unique<RawConnection>(target.port));
    take_little(*unread.back());
    ASSERT_TRUE(unread.back()->send(keyed_get("/answer", "unread")));
  }
  // Each answer is counted before its head goes out; once moved to disk,
  // what it held in memory is given back: the budget's counters show at
  // most their heads.
  for (auto& connection : unread) ASSERT_FALSE(connection->read_until("\r\n\r\n").empty());
  EXPECT_TRUE(comes_true([&] { return memory_budget().used_by_key(unread_key.key) < 4 * 64 * 1024; }))
      << memory_budget().used_by_key(unread_key.key);
  EXPECT_GT(spool().used_by_key(unread_key.key), 4 * kAnswer / 2) << "what the sockets did not take is on disk";

  const auto served = raw_exchange(target.port, keyed_get("/hold", "waiting"));
  EXPECT_EQ(served.status, 200) << served.head << served.body;

  for (auto& connection : unread) {
    const std::string body = read_answer_slowly(*connection, 1024 * 1024, std::chrono::milliseconds(0));
    EXPECT_EQ(body.size(), kAnswer) << "an unread answer was cut";
  }
  EXPECT_TRUE(comes_true([&] { return spool().used_by_key(unread_key.key) == 0; }));
}

// With the spool's disk full, or no descriptor to spare for a file (the
// connection cap counts the connections' spool files with their sockets), an
// answer its reader does not take at once waits in memory instead, counted
// there, and reaches its reader whole.
TEST(AnswerSpoolTransportTest, AnAnswerMeetingAFullDiskOrNoDescriptorToSpareWaitsInMemoryAndArrivesWhole) {
  constexpr std::size_t kAnswer = 4 * kMiB;
  struct Case {
    const char* name;
    bool full_disk;
    // Three: the reader's connection takes the one descriptor a file might
    // have had, the rest are kept for connections.
    std::size_t max_connections;
  };
  const Case cases[] = {
      {"the spool's disk full", true, 0},
      {"no descriptor to spare for a spool file", false, 3},
  };
  const auto& files_point = host::runtime::shedding_point(host::runtime::ShedAt::spool_files);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings settings;
    settings.max_connections = c.max_connections;
    AnswerServer target(settings);
    target.app->get("/answer", [](Request& r) {
      verify(r);
      return text_response(patterned(kAnswer));
    });
    target.start();
    std::optional<fakes::FullSpoolDisk> full;
    if (c.full_disk) full.emplace(kMiB);
    const std::size_t files_refused_before = files_point.refused();
    const auto refused = [&] { return full ? full->refusals() > 0 : files_point.refused() > files_refused_before; };
    const std::size_t spooled_before = spool().used();
    RawConnection reader(target.port);
    take_little(reader);
    ASSERT_TRUE(reader.send(keyed_get("/answer", "reader")));
    ASSERT_FALSE(reader.read_until("\r\n\r\n").empty());
    // The answer was refused a file, holds nothing in the spool, and is
    // counted in memory instead.
    EXPECT_TRUE(comes_true([&] {
      return refused() && spool().used() == spooled_before && memory_budget().used(HeldFor::answer) > kAnswer / 2;
    })) << "spool " << spool().used() << ", answers in memory " << memory_budget().used(HeldFor::answer);
    const std::string expected = patterned(kAnswer);
    const std::string body = read_answer_slowly(reader, 256 * 1024, std::chrono::milliseconds(0));
    EXPECT_TRUE(body == expected) << "the answer came back cut or changed: " << body.size() << " bytes";
    EXPECT_TRUE(comes_true([] { return fakes::held_for_requests() == 0; })) << fakes::held_for_requests();
  }
}

// A spooled answer is sent from the socket share only where its pages are
// in memory: pages the disk must give are read on the spool's lane, never on
// the thread that serves the share's other connections, and a warm file is
// sent without the hop. Either way the reader gets every byte, in order,
// also on a keep-alive connection's next answer.
TEST(AnswerSpoolTransportTest, ASpooledAnswerReadsTheDiskOnTheLaneOnlyAndArrivesWhole) {
  using Pages = fakes::SpoolPageCache::Pages;
  struct Case {
    const char* name;
    Pages pages;
    bool through_lane;
  };
  constexpr Case kCases[] = {
      {"pages on disk only", Pages::cold, true},
      {"pages in memory", Pages::warm, false},
  };
  // Several windows of the file, and not a whole number of them.
  constexpr std::size_t kAnswer = 9 * kMiB + 12345;
  AnswerServer target;
  target.app->get("/answer", [](Request& r) {
    verify(r);
    return text_response(patterned(kAnswer));
  });
  target.start();
  const std::string expected = patterned(kAnswer);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fakes::SpoolPageCache cache(c.pages);
    const std::size_t spooled_before = spool().used();
    RawConnection reader(target.port);
    take_little(reader);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      reader.clear_received();
      ASSERT_TRUE(reader.send(keyed_get("/answer", "reader")));
      ASSERT_FALSE(reader.read_until("\r\n\r\n").empty());
      // Moved to the spool before the reader reads on.
      ASSERT_TRUE(comes_true([] { return memory_budget().used(HeldFor::answer) < 64 * 1024; }))
          << memory_budget().used(HeldFor::answer);
      const std::size_t on_lane_before = cache.read_on_lane();
      const std::string body = read_answer_slowly(reader, 256 * 1024, std::chrono::milliseconds(0));
      EXPECT_EQ(body.size(), kAnswer) << "the answer was cut";
      EXPECT_TRUE(body == expected) << "the answer came back changed";
      if (c.through_lane) {
        // Each window went through the lane, a window waited on again after
        // the reader made it wait included.
        EXPECT_GE(cache.read_on_lane() - on_lane_before, kAnswer / 2);
      } else {
        EXPECT_EQ(cache.read_on_lane(), on_lane_before) << "a file in memory went through the lane";
      }
    }
    EXPECT_GT(cache.asked(), 0U) << "the page cache was never asked";
    EXPECT_EQ(cache.read_elsewhere(), 0U) << "the disk was read off the spool's lane";
    EXPECT_TRUE(comes_true([&] { return spool().used() == spooled_before; })) << spool().used();
  }
  EXPECT_TRUE(comes_true([] { return fakes::held_for_requests() == 0; })) << fakes::held_for_requests();
}

// A connection that ends while its answer's pages are read from the disk
// (its reader gone, or the server stopping and cutting it) gives the file
// and its room in the spool back once the read is done, and sends nothing
// more; the server goes on serving.
TEST(AnswerSpoolTransportTest, AConnectionEndedWhileItsAnswerIsReadFromTheDiskLeavesNothingBehind) {
  enum class End { reader_leaves, server_stops };
  struct Case {
    const char* name;
    End end;
  };
  constexpr Case kCases[] = {
      {"the reader leaves", End::reader_leaves},
      {"the server stops", End::server_stops},
  };
  constexpr std::size_t kAnswer = 6 * kMiB;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerSettings settings;
    settings.shutdown_grace_seconds = 1;
    AnswerServer target(settings);
    target.app->get("/answer", [](Request& r) {
      verify(r);
      return text_response(patterned(kAnswer));
    });
    target.app->get("/small", [](Request&) { return text_response("small"); });
    target.start();
    fakes::SpoolPageCache cache(fakes::SpoolPageCache::Pages::cold);
    const std::size_t spooled_before = spool().used();
    cache.hold_reads();
    auto reader = std::make_unique<RawConnection>(target.port);
    take_little(*reader);
    ASSERT_TRUE(reader->send(keyed_get("/answer", "reader")));
    ASSERT_FALSE(reader->read_until("\r\n\r\n").empty());
    ASSERT_TRUE(comes_true([&] { return cache.reads_held() > 0; })) << "the answer's disk read never began";
    if (c.end == End::reader_leaves) {
      reader.reset();
    } else {
      (void)target.server->stop();
    }
    cache.let_reads_go();
    EXPECT_TRUE(comes_true([&] { return spool().used() == spooled_before; })) << spool().used();
    EXPECT_TRUE(comes_true([] { return fakes::held_for_requests() == 0; })) << fakes::held_for_requests();
    if (c.end == End::reader_leaves) {
      const auto served = raw_exchange(target.port, "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(served.status, 200) << served.head << served.body;
    } else {
      EXPECT_TRUE(reader->closed_by_server(60 * 1000)) << "a cut connection was left open";
    }
    EXPECT_EQ(cache.read_elsewhere(), 0U);
  }
}

// A constant document is sent from its one shared buffer: however many
// peers leave it unread, the budget holds no more per connection than its
// answer's head, nor does the spool take a copy of it.
TEST(AnswerSpoolTransportTest, AConstantDocumentLeftUnreadHoldsNothingPerConnection) {
  const fakes::MemoryBudgetLimits budget(64 * kMiB, 32 * kMiB, 16 * kMiB);
  constexpr std::size_t kDocument = 2 * kMiB;
  auto document = std::make_shared<const PreparedJson>("\"" + std::string(kDocument, 'd') + "\"");
  AnswerServer target;
  target.app->get("/openapi.json", [document](Request& r) { return document->response(r); });
  target.start();
  const std::size_t spooled_before = spool().used();
  constexpr std::size_t kPeers = 40;
  std::vector<std::unique_ptr<RawConnection>> peers;
  for (std::size_t i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawConnection>(target.port));
    take_little(*peers.back());
    // Both forms: as it is, and gzip-encoded (shared too).
    ASSERT_TRUE(peers.back()->send(i % 2 == 0 ? "GET /openapi.json HTTP/1.1\r\nHost: x\r\n\r\n"
                                              : "GET /openapi.json HTTP/1.1\r\nHost: x\r\n"
                                                "Accept-Encoding: gzip\r\n\r\n"));
  }
  // The answer is counted before a byte of it goes: once its head is in,
  // the peer's answer is counted for as long as it is unread.
  for (auto& peer : peers) ASSERT_FALSE(peer->read_until("\r\n\r\n").empty());
  EXPECT_LT(memory_budget().used(HeldFor::answer), kPeers * 1024) << memory_budget().used(HeldFor::answer);
  EXPECT_EQ(spool().used(), spooled_before);
  // And read whole by a peer that does read.
  const auto read = raw_exchange(target.port, "GET /openapi.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(read.body.size(), kDocument + 2);
}

// Between requests a kept-alive connection keeps at most 4 KiB, all told:
// itself, the strings of its last head and its answer head's room. No read
// buffer and no body room, whatever its last request took.
TEST(AnswerSpoolTransportTest, AKeptAliveIdleConnectionKeepsAtMostFourKiB) {
  AnswerServer target;
  target.app->post("/length", [](Request& r) {
    verify(r);
    return text_response(std::to_string(r.body.size()));
  });
  target.start();
  constexpr std::size_t kConnections = 16;
  const std::string body(60 * 1024, 'p');
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (std::size_t i = 0; i < kConnections; ++i) {
    idle.push_back(std::make_unique<RawConnection>(target.port));
    // A keyed caller's usual head: its key, a user's token.
    ASSERT_TRUE(idle.back()->send("POST /length HTTP/1.1\r\nHost: x\r\nX-Api-Key: idle-key\r\nAuthorization: Bearer " +
                                  std::string(600, 't') + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_FALSE(idle.back()->read_until("\r\n\r\n" + std::to_string(body.size())).empty());
  }
  std::vector<std::size_t> kept;
  ASSERT_TRUE(comes_true([&] {
    kept = target.server->kept_between_requests();
    return kept.size() == kConnections;
  })) << kept.size() << " connections wait for their next request";
  for (const std::size_t bytes : kept) EXPECT_LE(bytes, 4096u);
  EXPECT_TRUE(comes_true([] { return fakes::held_for_requests() == 0; })) << fakes::held_for_requests();
  // And each serves its next request as before.
  for (auto& connection : idle) {
    ASSERT_TRUE(connection->send("POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"));
    EXPECT_FALSE(connection->read_until("\r\n\r\n2").empty()) << connection->received();
  }
}

// A stream its reader leaves unread holds up its producer, not memory: each
// chunk waits for the one before it to be taken, so what the key holds for
// the answer stays within a chunk however far the producer is held back,
// and the reader, once it reads, gets every chunk framed in order.
TEST(AnswerSpoolTransportTest, AStreamLeftUnreadHoldsUpItsProducerNotMemory) {
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kChunks = 256;  // far more than the sockets take at once
  const MemoryOwner streamer = MemoryBudget::owner_of("streamer", "");
  std::atomic<std::size_t> written{0};
  std::atomic<std::size_t> most_held{0};
  std::atomic<bool> finished{false};
  AnswerServer target;
  target.app->get("/stream", [&](Request& r) {
    verify(r);
    return streaming_response(
        [&](const ChunkWriter& write) {
          for (std::size_t i = 0; i < kChunks; ++i) {
            const std::size_t held = memory_budget().used_by_key(streamer.key);
            if (held > most_held.load()) most_held = held;
            if (!write(std::string(kChunk, static_cast<char>('a' + i % 26)))) return;
            ++written;
          }
          finished = true;
        },
        "application/octet-stream");
  });
  target.start();

  RawConnection reader(target.port);
  take_little(reader);
  ASSERT_TRUE(reader.send(keyed_get("/stream", "streamer")));
  ASSERT_FALSE(reader.read_until("\r\n\r\n").empty());
  // A chunk or two go out, then the full sockets hold the producer back.
  ASSERT_TRUE(comes_true([&] { return written.load() > 0; }));
  EXPECT_FALSE(finished.load()) << "the stream went on without its reader";

  std::string received = reader.received();
  std::vector<char> buffer(256 * 1024);
  while (!received.ends_with("\r\n0\r\n\r\n")) {
    const ssize_t n = ::recv(reader.fd(), buffer.data(), buffer.size(), 0);
    ASSERT_GT(n, 0) << "cut off after " << received.size() << " bytes";
    received.append(buffer.data(), static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(finished.load());
  EXPECT_LT(most_held.load(), 4 * kChunk) << "chunks piled up in memory behind the reader";
  std::string expected;
  for (std::size_t i = 0; i < kChunks; ++i) {
    expected.append("10000\r\n").append(kChunk, static_cast<char>('a' + i % 26)).append("\r\n");
  }
  expected.append("0\r\n\r\n");
  const std::size_t blank = received.find("\r\n\r\n");
  EXPECT_NE(received.substr(0, blank).find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_TRUE(received.substr(blank + 4) == expected) << "the chunks came back changed";
  EXPECT_TRUE(comes_true([] { return fakes::held_for_requests() == 0; })) << fakes::held_for_requests();
}

}  // namespace
}  // namespace vesk::web::answer_spool
