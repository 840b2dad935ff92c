// What the socket transport guarantees against hostile or broken clients:
// strict framing (nothing smuggled past a proxy), deadlines over whole heads
// and bodies, refusal from the head before a body is read, and bounds on
// waiting requests and on connections per peer.

#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/process_status.hpp"
#include "host/runtime/descriptor_count.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/work_context.hpp"
#include "host/runtime/fiber.hpp"
#include "raw_http.hpp"
#include "web/peer_presence.hpp"
#include "web/content_coding.hpp"
#include "web/errors.hpp"
#include "web/http_server.hpp"
#include "web/shared_gzip.hpp"
#include "host/logging.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fair_queue.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/memory_budget.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::web {
namespace {

using testing::raw_exchange;
using testing::RawAnswer;
using testing::kHangGuardMs;
using testing::RawConnection;
using vesk::testing::comes_true;

int status_of(const std::string& received) {
  return received.starts_with("HTTP/1.1 ") && received.size() >= 12 ? std::stoi(received.substr(9, 3)) : 0;
}

// A request that must never run: it hides where a lenient reader would see it.
struct SmuggleTarget {
  std::shared_ptr<App> app = std::make_shared<App>();
  std::atomic<int> smuggled{0};
  std::unique_ptr<HttpServer> server;
  int port = 0;

  SmuggleTarget() {
    app->post("/length", [](Request& r) { return text_response(std::to_string(r.body.size())); });
    app->get("/smuggled", [this](Request&) {
      ++smuggled;
      return text_response("smuggled-route-ran");
    });
    app->get("/connectors/sql/auth-schema", [](Request&) { return text_response("schema"); });
    server = std::make_unique<HttpServer>(app, ServerSettings{});
    port = server->start("127.0.0.1", 0);
  }
};

TEST(TransportTest, AmbiguousFramingIsRefusedAndClosesTheConnection) {
  SmuggleTarget target;
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;  // the smuggling request's head and whatever the attacker adds after it
    int status;
  };
  const Case cases[] = {
      {"length and chunked",
       "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked and length",
       "POST /length HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 35\r\n\r\n", 400},
      {"signed length", "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: +0\r\n\r\n", 400},
      {"hex length", "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: 0x0\r\n\r\n", 400},
      {"blank before colon", "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length : 35\r\n\r\n", 400},
      {"obs-fold", "POST /length HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n Content-Length: 35\r\n\r\n", 400},
      {"line without colon", "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length 35\r\n\r\n", 400},
      {"NUL in value", std::string("POST /length HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 45), 400},
      {"bare CR in value", "POST /length HTTP/1.1\r\nHost: x\r\nX-A: a\rContent-Length: 35\r\n\r\n", 400},
      {"two hosts", "POST /length HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"no host", "POST /length HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400},
      {"unknown method PURGE", "PURGE /length HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"unknown method PROPFIND", "PROPFIND /length HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"version 2.0", "GET /length HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"unknown transfer coding", "POST /length HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"coding list", "POST /length HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 501},
      {"bad chunk size", "POST /length HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"blank after chunk size",
       "POST /length HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3 \r\nabc\r\n0\r\n\r\n", 400},
      {"chunked on HTTP/1.0",
       "POST /length HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       400},
      {"trailer line without colon",
       "POST /length HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nno colon here\r\n\r\n", 400},
      {"trailer name with a blank",
       "POST /length HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX A: 1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(target.port);
    ASSERT_TRUE(connection.send(c.head + hidden));
    // Answered, then closed: the server never reads on into the hidden request.
    EXPECT_TRUE(connection.closed_by_server(kHangGuardMs));
    EXPECT_EQ(status_of(connection.received()), c.status) << connection.received();
    EXPECT_NE(connection.received().find("Connection: close"), std::string::npos);
    EXPECT_NE(connection.received().find("\r\n\r\n{\"detail\":"), std::string::npos) << connection.received();
    EXPECT_EQ(connection.received().find("smuggled-route-ran"), std::string::npos);
  }
  EXPECT_EQ(target.smuggled.load(), 0);

  // Blanks before an extension and a sound trailer field are chunked as written.
  const auto extended = raw_exchange(target.port,
                                     "POST /length HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     "3 ;name=v\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n");
  EXPECT_EQ(extended.status, 200);
  EXPECT_EQ(extended.body, "3");

  // A sound request followed by another on the same connection runs both.
  RawConnection pipelined(target.port);
  ASSERT_TRUE(pipelined.send("POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" + hidden));
  EXPECT_FALSE(pipelined.read_until("smuggled-route-ran").empty());
  EXPECT_EQ(target.smuggled.load(), 1);

  // Encoded slashes do not separate path segments.
  const auto encoded = raw_exchange(target.port, "GET /connectors%2fsql%2fauth-schema HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(encoded.status, 404);
}

// Refusal from the head: a caller without the key never has its body read,
// and a peer waiting for "100 Continue" is refused instead.
TEST(TransportTest, HeadCheckRefusesBeforeTheBodyIsRead) {
  auto app = std::make_shared<App>();
  std::atomic<int> ran{0};
  RouteOptions options;
  options.head_check = [](const Request& r) {
    if (r.headers.value_or("X-Key", "") != "good") throw HttpError(401, "Invalid API key.");
    return HeadPass{};
  };
  app->post(
      "/upload",
      [&ran](Request& r) {
        ++ran;
        return text_response(std::to_string(r.body.size()));
      },
      options);
  HttpServer server(app, ServerSettings{});
  const int port = server.start("127.0.0.1", 0);
  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n";

  RawConnection refused(port);
  ASSERT_TRUE(refused.send(head + "X-Key: bad\r\n\r\n"));  // no body byte sent
  EXPECT_FALSE(refused.read_until("Invalid API key.").empty());
  EXPECT_EQ(status_of(refused.received()), 401);

  RawConnection waiting(port);
  ASSERT_TRUE(waiting.send(head + "X-Key: bad\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_FALSE(waiting.read_until("Invalid API key.").empty());
  EXPECT_EQ(waiting.received().find("100 Continue"), std::string::npos);

  RawConnection accepted(port);
  ASSERT_TRUE(accepted.send(head + "X-Key: good\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_FALSE(accepted.read_until("HTTP/1.1 100 Continue\r\n\r\n").empty());
  ASSERT_TRUE(accepted.send(std::string(1000000, 'a')));
  EXPECT_FALSE(accepted.read_until("\r\n\r\n1000000").empty()) << accepted.received();
  EXPECT_EQ(ran.load(), 1);
}

// Requests waiting their turn for a place among the requests under way, as
// the memory budget counts what each holds while it waits.
std::size_t waiting_for_places() {
  return host::runtime::memory_budget().used(host::runtime::HeldFor::waiting) / host::runtime::FairQueue::kWaiterBytes;
}

// Past the bound a route waits its turn for a place, which frees with an
// answer before it is sent: a route's carrier may still be finishing (letting
// its answer go, handing the connection back) after its peer has the whole
// answer. Here it is held just there, by the answer's shared body, whose last
// owner lets it go after the bytes are sent, and the routes waiting meanwhile
// are served, or they would wait for a server that is done with the work it
// counted. One owner may have as many waiting as the bound: one more is
// refused at once, its answer naming the setting, and its connection is
// served once places are free.
TEST(TransportTest, RoutesPastTheLimitUnderWayWaitTheirTurnForPlacesFreedBeforeAnswersGoOut) {
  auto app = std::make_shared<App>();
  std::mutex mutex;
  host::runtime::Condition opened;
  bool open = false;
  std::atomic<int> entered{0};
  // The carriers that sent the first answers wait here (a plain wait,
  // holding them: they are past their fibers' last switch) until let go.
  std::mutex after_mutex;
  std::condition_variable after_answer;
  bool hold_after_answer = true;
  std::atomic<int> held_after_answer{0};
  const auto let_carriers_go = [&] {
    {
      std::lock_guard lock(after_mutex);
      hold_after_answer = false;
    }
    after_answer.notify_all();
  };
  app->get("/slow", [&](Request&) {
    ++entered;
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
    Response response = text_response("");
    response.shared_body = std::shared_ptr<const std::string>(new std::string("done"), [&](const std::string* body) {
      delete body;
      std::unique_lock after(after_mutex);
      if (!hold_after_answer) return;
      ++held_after_answer;
      after_answer.wait(after, [&] { return !hold_after_answer; });
    });
    return response;
  });
  ServerSettings settings;
  settings.queue_limit = 2;
  // The refused connection idles while the others finish; on a busy machine
  // that may take longer than the default keep-alive.
  settings.keep_alive_seconds = 600;
  HttpServer server(app, settings);
  // Let go before the server stops, whatever the test found.
  struct LetGo {
    std::function<void()> let_go;
    ~LetGo() { let_go(); }
  } const carriers_let_go{let_carriers_go};
  const int port = server.start("127.0.0.1", 0);
  const std::string request = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";

  std::vector<std::unique_ptr<RawConnection>> first;
  for (int i = 0; i < 2; ++i) {
    first.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(first.back()->send(request));
  }
  ASSERT_TRUE(comes_true([&] { return entered.load() == 2; })) << entered.load();
  // Both places are taken (the reserve is for an owner holding less than
  // its share): the next two wait, and one more is refused at once.
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(waiting.back()->send(request));
  }
  ASSERT_TRUE(comes_true([&] { return waiting_for_places() == 2; })) << waiting_for_places();
  RawConnection refused(port);
  ASSERT_TRUE(refused.send(request));
  EXPECT_FALSE(refused.read_until("}").empty());
  EXPECT_EQ(status_of(refused.received()), 503) << refused.received();
  EXPECT_NE(refused.received().find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused.received();
  EXPECT_NE(refused.received().find("VESK_HTTP_QUEUE_LIMIT"), std::string::npos) << refused.received();
  EXPECT_EQ(entered.load(), 2);

  {
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  for (auto& connection : first) EXPECT_FALSE(connection->read_until("done").empty()) << connection->received();
  // Both answers are out, and both carriers are held after them: the two
  // waiting have the places their answers gave back.
  EXPECT_TRUE(comes_true([&] { return held_after_answer.load() >= 2; })) << held_after_answer.load();
  for (auto& connection : waiting) EXPECT_FALSE(connection->read_until("done").empty()) << connection->received();
  // The refused connection stays usable, and its next request is served.
  refused.clear_received();
  ASSERT_TRUE(refused.send(request));
  EXPECT_FALSE(refused.read_until("\r\n\r\n").empty()) << refused.received();
  ASSERT_EQ(status_of(refused.received()), 200) << refused.received();
  EXPECT_FALSE(refused.read_until("done").empty()) << refused.received();
}

// One caller's routes waiting long fill the requests under way: its next
// waits its turn, but another caller, holding none, is served beside them
// from the reserve kept past the bound, one place of which an owner may
// hold. A place that frees goes to the waiting caller holding fewest, not to
// the one that asked first: the first caller, holding the most, waits on.
TEST(TransportTest, APlaceUnderWayThatFreesGoesToTheWaitingCallerHoldingFewest) {
  auto app = std::make_shared<App>();
  std::mutex mutex;
  host::runtime::Condition changed;
  std::set<int> let_go;
  std::set<int> entered;
  bool all_go = false;
  // Each /slow?n=<n> waits until it is let go (or all are).
  app->get("/slow", [&](Request& r) {
    const int n = std::stoi(r.query_params.value_or("n", "0"));
    std::unique_lock lock(mutex);
    entered.insert(n);
    changed.notify_all();
    changed.wait(lock, [&] { return all_go || let_go.contains(n); });
    return text_response("done");
  });
  app->get("/fast", [](Request&) { return text_response("fast"); });
  const auto release = [&](std::optional<int> n) {
    {
      std::lock_guard lock(mutex);
      if (n) {
        let_go.insert(*n);
      } else {
        all_go = true;
      }
    }
    changed.notify_all();
  };
  const auto has_entered = [&](int n) {
    std::lock_guard lock(mutex);
    return entered.contains(n);
  };
  struct LetGo {
    std::function<void()> let_go;
    ~LetGo() { let_go(); }
  } const routes_let_go{[&] { release(std::nullopt); }};
  ServerSettings settings;
  settings.queue_limit = 4;
  settings.keep_alive_seconds = 600;
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);
  const auto request = [](const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  const auto ask = [&](const char* from, const std::string& path) {
    auto connection = std::make_unique<RawConnection>(port, from);
    EXPECT_TRUE(connection->send(request(path)));
    return connection;
  };

  std::vector<std::unique_ptr<RawConnection>> greedy;
  for (int n = 0; n < 4; ++n) {
    greedy.push_back(ask("127.0.0.2", "/slow?n=" + std::to_string(n)));
    ASSERT_TRUE(comes_true([&] { return has_entered(n); })) << n;
  }
  const auto greedy_fast = ask("127.0.0.2", "/fast");
  ASSERT_TRUE(comes_true([] { return waiting_for_places() == 1; })) << waiting_for_places();
  // Another caller is served at once, and takes the one place of the
  // reserve with its next.
  const auto other_fast = ask("127.0.0.3", "/fast");
  EXPECT_FALSE(other_fast->read_until("fast").empty()) << other_fast->received();
  const auto reserved = ask("127.0.0.3", "/slow?n=4");
  ASSERT_TRUE(comes_true([&] { return has_entered(4); }));
  // A third caller waits behind the first's waiting request.
  const auto third = ask("127.0.0.4", "/slow?n=5");
  ASSERT_TRUE(comes_true([] { return waiting_for_places() == 2; })) << waiting_for_places();
  EXPECT_FALSE(has_entered(5));

  // One of the first caller's places frees: the third caller, holding
  // none, takes it; the first caller's request, asked before, still waits
  // (every place is held again).
  release(0);
  EXPECT_FALSE(greedy[0]->read_until("done").empty()) << greedy[0]->received();
  EXPECT_TRUE(comes_true([&] { return has_entered(5); }));
  EXPECT_EQ(waiting_for_places(), 1U);
  EXPECT_TRUE(greedy_fast->received().empty()) << greedy_fast->received();

  release(std::nullopt);
  EXPECT_FALSE(greedy_fast->read_until("fast").empty()) << greedy_fast->received();
  for (auto& connection : greedy) EXPECT_FALSE(connection->read_until("done").empty()) << connection->received();
  EXPECT_FALSE(reserved->read_until("done").empty()) << reserved->received();
  EXPECT_FALSE(third->read_until("done").empty()) << third->received();
  EXPECT_TRUE(comes_true([] { return waiting_for_places() == 0; })) << waiting_for_places();
}

// A compressed body is decoded for the route, and bounded by what comes out,
// not by what went over the wire.
TEST(TransportTest, CompressedBodiesAreDecodedWithinTheBodyLimit) {
  auto app = std::make_shared<App>();
  app->post("/echo", [](Request& r) { return text_response(r.body); });
  ServerSettings settings;
  settings.max_body_bytes = 64 * 1024;
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);
  // `codings` holds one Content-Encoding line per element.
  auto post_lines = [port](const std::vector<std::string>& codings, const std::string& body) {
    std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    for (const auto& coding : codings) head += "Content-Encoding: " + coding + "\r\n";
    return raw_exchange(port, head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  auto post = [&post_lines](std::string_view coding, const std::string& body) {
    return post_lines({std::string(coding)}, body);
  };
  const auto small = post("gzip", gzip_compress("hello"));
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "hello");
  const std::string bomb = gzip_compress(std::string(1024 * 1024, '0'));
  ASSERT_LT(bomb.size(), settings.max_body_bytes);
  EXPECT_EQ(post("gzip", bomb).status, 413);
  EXPECT_EQ(post("gzip", "not gzip").status, 400);
  EXPECT_EQ(post("br", "x").status, 415);

  // Codings on several lines are the same list on one: a later line is never
  // passed over, so its bytes never reach the route still coded.
  struct Stacked {
    const char* what;
    std::vector<std::string> lines;
    std::string body;
    int status;
    std::string answer;
  };
  const Stacked stacked[] = {
      {"gzip twice", {"gzip", "gzip"}, gzip_compress(gzip_compress("hello")), 415, ""},
      {"identity, then gzip", {"identity", "gzip"}, gzip_compress("hello"), 415, ""},
      {"gzip, then an unknown coding", {"gzip", "br"}, gzip_compress("hello"), 415, ""},
      {"identity twice", {"identity", "identity"}, "hello", 415, ""},
      {"one identity line", {"identity"}, "hello", 200, "hello"},
      {"one gzip line", {"gzip"}, gzip_compress("hello"), 200, "hello"},
  };
  for (const auto& c : stacked) {
    SCOPED_TRACE(c.what);
    std::string joined;
    for (const auto& line : c.lines) joined += (joined.empty() ? "" : ", ") + line;
    const auto on_lines = post_lines(c.lines, c.body);
    const auto on_one_line = post(joined, c.body);
    EXPECT_EQ(on_lines.status, c.status) << on_lines.body;
    EXPECT_EQ(on_one_line.status, c.status) << on_one_line.body;
    if (c.status == 200) {
      EXPECT_EQ(on_lines.body, c.answer);
    } else {
      EXPECT_NE(on_lines.body.find("Unsupported Content-Encoding"), std::string::npos) << on_lines.body;
    }
  }
}

// A chunked body is held to its limits as it is framed: a chunk larger than
// the body may be is refused at its size line, before any of its data is
// read, and trailer fields may take no more than a head, so neither keeps a
// connection reading bytes that are only dropped.
TEST(TransportTest, ChunkedBodiesAreBoundedAtTheirSizeLinesAndTrailers) {
  auto app = std::make_shared<App>();
  app->post("/length", [](Request& r) { return text_response(std::to_string(r.body.size())); });
  ServerSettings settings;
  settings.max_body_bytes = 64 * 1024;
  settings.max_public_body_bytes = settings.max_body_bytes;
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);
  const std::string head = "POST /length HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string many_trailers;
  while (many_trailers.size() < 256 * 1024) many_trailers += "X-Trailer: " + std::string(1000, 't') + "\r\n";
  struct Case {
    const char* what;
    std::string sent;  // the connection stays open after it: nothing more is coming
    int status;
  };
  const Case cases[] = {
      {"a chunk declared past the limit", "7fffffff\r\n", 413},
      {"a chunk that would take the body past the limit", "8000\r\n" + std::string(0x8000, 'a') + "\r\n8001\r\n",
       413},
      {"trailers past a head's size", "3\r\nabc\r\n0\r\n" + many_trailers, 431},
      {"a body at the limit, with a trailer", "10000\r\n" + std::string(0x10000, 'a') + "\r\n0\r\nX-Sum: 1\r\n\r\n",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(port);
    ASSERT_TRUE(connection.send(head + c.sent));
    // Answered at once: the server waits for none of the bytes it would drop.
    const std::string received = connection.read_until("\r\n\r\n");
    EXPECT_EQ(status_of(received), c.status) << received;
  }
}

// A key or bearer sent twice keeps its last value, and every reader of the
// request (the key check, the account of its memory, the route) sees only
// that one: no two of them can take the caller for two different ones.
TEST(TransportTest, ARepeatedCredentialKeepsItsLastValue) {
  auto app = std::make_shared<App>();
  app->post("/fields", [](Request& r) {
    std::string fields;
    for (const auto& [name, value] : r.headers) {
      if (!iequals(name, "Host") && !iequals(name, "Content-Length")) fields += name + "=" + value + ";";
    }
    return text_response(fields);
  });
  HttpServer server(app, ServerSettings{});
  const int port = server.start("127.0.0.1", 0);
  struct Case {
    const char* what;
    const char* headers;
    const char* seen;
  };
  const Case cases[] = {
      {"one key and one bearer", "X-Api-Key: a\r\nAuthorization: Bearer t\r\n", "X-Api-Key=a;Authorization=Bearer t;"},
      {"two keys", "X-Api-Key: junk\r\nX-Api-Key: a\r\n", "X-Api-Key=a;"},
      {"two keys in other letter cases", "x-api-key: a\r\nX-API-KEY: junk\r\n", "X-API-KEY=junk;"},
      {"a key in both spellings", "X-Api-Key: a\r\nx_api_key: b\r\n", "x_api_key=b;"},
      {"two empty keys", "X-Api-Key: \r\nX-Api-Key: \r\n", "X-Api-Key=;"},
      {"two bearers around a key", "Authorization: Bearer junk\r\nX-Api-Key: a\r\nauthorization: Bearer t\r\n",
       "X-Api-Key=a;authorization=Bearer t;"},
      {"other repeated fields stay as sent", "X-Other: 1\r\nX-Api-Key: a\r\nX-Other: 2\r\nX-Api-Key: b\r\n",
       "X-Other=1;X-Other=2;X-Api-Key=b;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = raw_exchange(port, "POST /fields HTTP/1.1\r\nHost: x\r\n" + std::string(c.headers) +
                                               "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(answer.status, 200) << answer.head;
    EXPECT_EQ(answer.body, c.seen);
  }
}

// The reactor's records for sockets are made ahead in batches, with a
// descriptor lent for the moment: connections held open across several
// batches are all served and served again, and once they and the server are
// gone, no descriptor is left open.
TEST(TransportTest, ConnectionsHeldAcrossTheReactorsBatchesAreServedAndLeaveNoDescriptor) {
  const auto open_descriptors = [] {
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    return open;
  };
  auto app = std::make_shared<App>();
  app->get("/ping", [](Request&) { return text_response("pong"); });
  ServerSettings settings;
  settings.socket_shares = 1;
  settings.keep_alive_seconds = 600;
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  // What a first server opens once for the process (its logging, say) is
  // not counted against the second.
  { (void)HttpServer(app, settings).start("127.0.0.1", 0); }
  const std::size_t before = open_descriptors();
  {
    HttpServer server(app, settings);
    const int port = server.start("127.0.0.1", 0);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 300; ++i) {
      held.push_back(std::make_unique<RawConnection>(port));
      ASSERT_TRUE(held.back()->send(ping));
      ASSERT_FALSE(held.back()->read_until("pong").empty()) << i;
    }
    for (const auto& connection : held) {
      connection->clear_received();
      ASSERT_TRUE(connection->send(ping));
      EXPECT_FALSE(connection->read_until("pong").empty());
    }
  }
  EXPECT_EQ(open_descriptors(), before);
}

// More socket shares than the carriers leave room for (at most one per two),
// or than an executor polls (a default of one per four cores reaches it on a
// large machine), start the server with as many as it takes, said in the log
// with the number asked for, rather than ending the process.
TEST(TransportTest, SocketSharesBeyondWhatTheCarriersTakeAreBoundedAndLogged) {
  auto app = std::make_shared<App>();
  app->get("/ping", [](Request&) { return text_response("pong"); });
  constexpr std::size_t kMost = host::runtime::Executor::kMaxSocketShares;
  struct Case {
    const char* name;
    std::size_t asked;
    std::size_t carriers;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"half the carriers", 10, 4, {"10 socket shares asked for", "(4 carriers), so 2 are used"}},
      {"past what the executor polls", kMost + 36, 2 * (kMost + 36),
       {std::to_string(kMost + 36) + " socket shares asked for; the executor polls at most " + std::to_string(kMost)}},
      {"both", 1000, 2 * (kMost + 36),
       {"1000 socket shares asked for; at most one per two carriers",
        "1000 socket shares asked for; the executor polls at most " + std::to_string(kMost)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings settings;
    settings.socket_shares = c.asked;
    settings.threads = c.carriers;
    host::LogCapture logs;
    {
      HttpServer server(app, settings);
      const int port = server.start("127.0.0.1", 0);
      EXPECT_EQ(raw_exchange(port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").body, "pong");
    }
    for (const std::string& text : c.said) EXPECT_TRUE(logs.contains(text)) << "no line said: " << text;
  }
}

// Raises this process's descriptor limit to `wanted` where the hard limit
// allows; returns the limit in force.
rlim_t raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// Deadlines cover what the peer sends and receives, never the time a route or
// a stream producer takes: work longer than every timeout still reaches the
// peer in full, and the kept-alive connection's idle deadline holds afterwards.
TEST(TransportTest, SlowWorkOutlastsEveryTimeoutAndTheIdleDeadlineStillHolds) {
  constexpr auto kLongerThanEveryTimeout = std::chrono::milliseconds(1800);
  auto app = std::make_shared<App>();
  app->get("/slow", [&](Request&) {
    host::runtime::sleep_for(kLongerThanEveryTimeout);
    return text_response("slow-done");
  });
  app->get("/slow-stream", [&](Request&) {
    return streaming_response(
        [&](const ChunkWriter& write) {
          write("first-part ");
          host::runtime::sleep_for(kLongerThanEveryTimeout);
          write("stream-done");
        },
        "text/plain");
  });
  ServerSettings settings;
  settings.read_timeout_seconds = 1;
  settings.body_timeout_seconds = 1;
  settings.write_timeout_seconds = 1;
  settings.keep_alive_seconds = 1;
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);

  struct Case {
    const char* path;
    const char* last_text;
  };
  for (const Case& c : {Case{"/slow", "slow-done"}, Case{"/slow-stream", "0\r\n\r\n"}}) {
    SCOPED_TRACE(c.path);
    RawConnection connection(port);
    ASSERT_TRUE(connection.send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string received = connection.read_until(c.last_text);
    ASSERT_FALSE(received.empty()) << connection.received();
    EXPECT_EQ(status_of(received), 200);
    EXPECT_EQ(received.find("Connection: close"), std::string::npos) << received;
    if (std::string_view(c.path) == "/slow-stream") {
      EXPECT_NE(received.find("stream-done"), std::string::npos) << received;
    }
    // Idle past the keep-alive time: closed by the server, which nothing else would do.
    EXPECT_TRUE(connection.closed_by_server(kHangGuardMs));
  }
}

// Thousands of idle keep-alive connections and hundreds of clients trickling
// their heads or bodies a byte a second hold no thread: a fresh client is
// served throughout, and every trickling client is closed once its whole head
// or body is overdue, although it never stops sending.
TEST(TransportTest, IdleAndTricklingClientsNeitherStarveOthersNorOutstayTheirDeadline) {
  std::size_t idle_count = 5000;
  std::size_t head_tricklers = 500;
  std::size_t body_tricklers = 100;
  // Every connection is two descriptors here (client and server side).
  const rlim_t available = raise_descriptor_limit(2 * (idle_count + head_tricklers + body_tricklers) + 256);
  const std::size_t room = (available - 256) / 2;
  if (room < idle_count + head_tricklers + body_tricklers) {
    const double scale = static_cast<double>(room) / static_cast<double>(idle_count + head_tricklers + body_tricklers);
    idle_count = static_cast<std::size_t>(idle_count * scale);
    head_tricklers = static_cast<std::size_t>(head_tricklers * scale);
    body_tricklers = static_cast<std::size_t>(body_tricklers * scale);
  }

  auto app = std::make_shared<App>();
  app->get("/ping", [](Request&) { return text_response("pong"); });
  app->post("/length", [](Request& r) { return text_response(std::to_string(r.body.size())); });
  ServerSettings settings;
  settings.socket_shares = 2;
  settings.read_timeout_seconds = 2;
  settings.body_timeout_seconds = 3;
  settings.keep_alive_seconds = 600;
  settings.max_connections_per_peer = 100000;
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";

  std::vector<std::unique_ptr<RawConnection>> idle;
  idle.reserve(idle_count);
  for (std::size_t i = 0; i < idle_count; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(idle.back()->send(ping));
  }
  for (auto& c : idle) ASSERT_FALSE(c->read_until("pong").empty());

  const std::string head = "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> slow_heads;
  std::vector<std::unique_ptr<RawConnection>> slow_bodies;
  for (std::size_t i = 0; i < head_tricklers; ++i) slow_heads.push_back(std::make_unique<RawConnection>(port));
  for (std::size_t i = 0; i < body_tricklers; ++i) {
    slow_bodies.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(slow_bodies.back()->send(head));
  }

  // Each trickler sends its next byte every second for 6 s, twice the longest
  // deadline; meanwhile a fresh client asks again and again.
  std::size_t fresh_sent = 0;
  std::size_t fresh_answered = 0;
  std::vector<bool> head_closed(head_tricklers, false);
  std::vector<bool> body_closed(body_tricklers, false);
  for (int second = 0; second < 6; ++second) {
    const auto tick = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < head_tricklers; ++i) {
      if (!head_closed[i]) {
        head_closed[i] = !slow_heads[i]->send(head.substr(second, 1)) || slow_heads[i]->closed_by_server();
      }
    }
    for (std::size_t i = 0; i < body_tricklers; ++i) {
      if (!body_closed[i]) body_closed[i] = !slow_bodies[i]->send("a") || slow_bodies[i]->closed_by_server();
    }
    while (std::chrono::steady_clock::now() - tick < std::chrono::seconds(1)) {
      RawConnection fresh(port);
      ++fresh_sent;
      if (fresh.send(ping) && !fresh.read_until("pong").empty()) ++fresh_answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Past every deadline, each trickler has been closed (a reset counts).
  std::size_t heads_closed = 0;
  std::size_t bodies_closed = 0;
  for (std::size_t i = 0; i < head_tricklers; ++i) {
    heads_closed += head_closed[i] || slow_heads[i]->closed_by_server(kHangGuardMs) ? 1 : 0;
  }
  for (std::size_t i = 0; i < body_tricklers; ++i) {
    bodies_closed += body_closed[i] || slow_bodies[i]->closed_by_server(kHangGuardMs) ? 1 : 0;
  }
  EXPECT_EQ(heads_closed, head_tricklers);
  EXPECT_EQ(bodies_closed, body_tricklers);
  EXPECT_EQ(fresh_answered, fresh_sent);
  EXPECT_GT(fresh_sent, 0u);
  // Idle connections within their keep-alive time stay open.
  std::size_t still_open = 0;
  for (auto& c : idle) still_open += c->closed_by_server() ? 0 : 1;
  EXPECT_EQ(still_open, idle_count);
}

// A connection that never sends a byte is idle from the start: it is closed
// after the idle time, not after the longer time a started head may take.
TEST(TransportTest, ANewConnectionWaitsOnlyTheIdleTimeForItsFirstByte) {
  auto app = std::make_shared<App>();
  ServerSettings settings;
  settings.keep_alive_seconds = 1;
  settings.read_timeout_seconds = 600;
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);
  RawConnection silent(port);
  // A tenth of the time a started head may take.
  EXPECT_TRUE(silent.closed_by_server(kHangGuardMs));
}

// A peer that shut its side for writing after its request still reads the
// answer: long work must not take it for gone. A peer that closed or reset
// is gone.
TEST(TransportTest, AHalfClosedClientIsAnsweredAndAClosedOneIsGone) {
  auto app = std::make_shared<App>();
  std::promise<bool> closed_seen;
  std::promise<void> waiting_started;
  std::atomic<bool> peer_shut{false};
  // Waits on its fiber until the peer has shut its side, then asks.
  app->get("/presence", [&peer_shut](Request&) {
    EXPECT_TRUE(comes_true([&] { return peer_shut.load(); }));
    return text_response(current_peer_presence().gone() ? "gone" : "present");
  });
  // Each look at a peer whose stream has ended may ask it something, so not
  // every millisecond.
  app->get("/until-gone", [&closed_seen, &waiting_started](Request&) {
    waiting_started.set_value();
    closed_seen.set_value(
        comes_true([] { return current_peer_presence().gone(); }, vesk::testing::kHangGuard, std::chrono::milliseconds(10)));
    return text_response("late");
  });
  HttpServer server(app, ServerSettings{});
  const int port = server.start("127.0.0.1", 0);

  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    RawConnection half_closed(port);
    ASSERT_TRUE(half_closed.send(std::string("GET /presence ") + version + "\r\nHost: x\r\n\r\n"));
    ::shutdown(half_closed.fd(), SHUT_WR);
    peer_shut = true;
    EXPECT_TRUE(half_closed.closed_by_server(kHangGuardMs));
    peer_shut = false;
    // An HTTP/1.1 peer may first be asked, with an interim answer, whether it still reads.
    const std::string& received = half_closed.received();
    EXPECT_NE(received.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << received;
    EXPECT_TRUE(received.ends_with("\r\n\r\npresent")) << received;
  }

  auto closing = std::make_unique<RawConnection>(port);
  ASSERT_TRUE(closing->send("GET /until-gone HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(waiting_started.get_future().wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  closing.reset();
  auto seen = closed_seen.get_future();
  ASSERT_EQ(seen.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

// Bytes whose every stretch differs, so a piece sent twice, lost or out of
// order shows.
std::string patterned(std::size_t size, char first) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + (i / 4093 + i * 7) % 26);
  return text;
}

// An answer's head and body go out together but from where each lies: a body
// shared by every request and one made for this request, each more than the
// socket takes at once, arrive whole and in order behind their heads on one
// connection, and a HEAD request gets the head alone.
TEST(TransportTest, LargeAnswersArriveWholeWhetherTheirBodyIsSharedOrTheirOwn) {
  auto app = std::make_shared<App>();
  const auto shared = std::make_shared<const std::string>(patterned(3 * 1024 * 1024 + 7, 'a'));
  const std::string own = patterned(2 * 1024 * 1024 + 3, 'A');
  app->get("/shared", [shared](Request&) {
    Response response = plain_response({}, 200, "application/octet-stream");
    response.shared_body = shared;
    return response;
  });
  app->get("/own", [&own](Request&) { return plain_response(own, 200, "application/octet-stream"); });
  HttpServer server(app, ServerSettings{});
  const int port = server.start("127.0.0.1", 0);

  const RawAnswer answer = raw_exchange(port,
                                        "GET /shared HTTP/1.1\r\nHost: x\r\n\r\n"
                                        "GET /own HTTP/1.1\r\nHost: x\r\n\r\n"
                                        "HEAD /shared HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(answer.status, 200) << answer.error;
  EXPECT_NE(answer.head.find("Content-Length: " + std::to_string(shared->size())), std::string::npos) << answer.head;
  std::string_view rest = answer.body;
  const auto take_body = [&rest](const std::string& body) {
    const bool whole = rest.substr(0, body.size()) == body;
    rest.remove_prefix(std::min(rest.size(), body.size()));
    return whole;
  };
  const auto take_head = [&rest]() {
    const std::size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::string();
    std::string head(rest.substr(0, end + 4));
    rest.remove_prefix(end + 4);
    return head;
  };
  EXPECT_TRUE(take_body(*shared));
  const std::string own_head = take_head();
  EXPECT_TRUE(own_head.starts_with("HTTP/1.1 200 OK\r\n")) << own_head;
  EXPECT_NE(own_head.find("Content-Length: " + std::to_string(own.size())), std::string::npos) << own_head;
  EXPECT_TRUE(take_body(own));
  const std::string head_only = take_head();
  EXPECT_TRUE(head_only.starts_with("HTTP/1.1 200 OK\r\n")) << head_only;
  EXPECT_NE(head_only.find("Content-Length: " + std::to_string(shared->size())), std::string::npos) << head_only;
  EXPECT_EQ(rest.size(), 0U);
}

// A body shared by many answers is compressed once, by the first caller
// taking gzip, and every later one gets those same bytes; a caller taking no
// gzip gets the body as it is.
TEST(TransportTest, ASharedBodyIsCompressedOnceForCallersTakingGzip) {
  auto app = std::make_shared<App>();
  const auto shared = std::make_shared<const std::string>(patterned(64 * 1024, 'a'));
  app->get("/shared", [shared](Request&) {
    Response response = plain_response({}, 200, "application/json");
    response.shared_body = shared;
    return response;
  });
  HttpServer server(app, ServerSettings{});
  const int port = server.start("127.0.0.1", 0);

  for (const char* accept : {"gzip", "gzip, br", "identity"}) {
    SCOPED_TRACE(accept);
    const RawAnswer answer = raw_exchange(port, std::string("GET /shared HTTP/1.1\r\nHost: x\r\nAccept-Encoding: ") +
                                                    accept + "\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(answer.status, 200) << answer.error;
    if (std::string_view(accept) == "identity") {
      EXPECT_EQ(answer.head.find("Content-Encoding"), std::string::npos) << answer.head;
      EXPECT_TRUE(answer.body == *shared);
      continue;
    }
    EXPECT_NE(answer.head.find("Content-Encoding: gzip"), std::string::npos) << answer.head;
    std::string plain;
    ASSERT_EQ(inflate_body("gzip", answer.body, shared->size() + 1, plain), InflateResult::ok);
    EXPECT_TRUE(plain == *shared);
  }
  // The form every such answer sends is the one kept, not one made again.
  EXPECT_EQ(shared_gzip_of(shared), shared_gzip_of(shared));
}

// A request's caller check may be kept by work that outlives the request (a
// fan-out item starting late). Once the answer goes out no interim answer may
// join it, and once the request is over its socket belongs to the next one:
// the kept check must neither write to the socket nor report the peer gone.
TEST(PeerPresenceTest, AKeptCallerCheckLeavesTheAnswerAndTheNextRequestAlone) {
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answering" : "request over");
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    std::shared_ptr<host::runtime::Requester> kept;
    {
      ServedPeer serving(sockets[0], true);
      const host::runtime::ContextScope scope(serving.context());
      kept = host::runtime::current_requester();
      ASSERT_NE(kept, nullptr);
      if (answered) {
        serving.answering();
        ::shutdown(sockets[1], SHUT_WR);
        EXPECT_FALSE(kept->stopped());
      }
    }
    if (!answered) ::shutdown(sockets[1], SHUT_WR);
    EXPECT_FALSE(kept->stopped());
    char byte = 0;
    EXPECT_EQ(::recv(sockets[1], &byte, 1, MSG_DONTWAIT), -1) << "the kept check wrote to the socket";
    ::close(sockets[0]);
    ::close(sockets[1]);
  }
}

// A wait of the request (or of work it narrowed its time for) counts the
// descriptor it watches the peer through where the connection's count; once
// the request is over, work that kept its context takes no slot there any
// more: what keeps that count may be gone with the connection.
TEST(PeerPresenceTest, TheSocketsDescriptorsAreCountedOnlyWhileTheRequestIsServed) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  const auto count = std::make_shared<host::runtime::DescriptorCount>();
  std::shared_ptr<host::runtime::Requester> kept;
  std::shared_ptr<host::runtime::Requester> narrowed;
  {
    ServedPeer serving(sockets[0], true, host::runtime::current_memory_owner(), {},
                       [count] { return host::runtime::DescriptorSlot::take(count, 2); });
    const host::runtime::ContextScope scope(serving.context());
    kept = host::runtime::current_requester();
    narrowed = host::runtime::current_context().with_time(std::chrono::minutes(1)).requester;
    ASSERT_TRUE(kept->socket_slot());
    ASSERT_TRUE(narrowed->socket_slot());
    host::runtime::DescriptorSlot first = kept->socket_slot()();
    host::runtime::DescriptorSlot second = narrowed->socket_slot()();
    EXPECT_TRUE(first && second);
    EXPECT_EQ(count->open(), 2u);
    EXPECT_FALSE(kept->socket_slot()()) << "a slot past the count's most";
  }
  EXPECT_EQ(count->open(), 0u);
  EXPECT_FALSE(kept->socket_slot()());
  EXPECT_FALSE(narrowed->socket_slot()());
  EXPECT_EQ(count->open(), 0u);
  {
    // Counted nowhere: its waits watch the socket uncounted, as before.
    ServedPeer uncounted(sockets[0], true);
    EXPECT_FALSE(uncounted.context().requester->socket_slot());
  }
  ::close(sockets[0]);
  ::close(sockets[1]);
}

// Requests served one after another on a thread may share memory, never
// state: a caller whose peer hung up, or whose interim answer went out, says
// nothing about the next request's peer.
TEST(PeerPresenceTest, TheNextRequestStartsWithItsOwnPeer) {
  int first[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
  {
    ServedPeer serving(first[0], true);
    const host::runtime::ContextScope scope(serving.context());
    ::shutdown(first[1], SHUT_WR);
    EXPECT_FALSE(host::runtime::current_requester()->stopped());  // sends the interim answer
    ::close(first[1]);
    EXPECT_TRUE(host::runtime::current_requester()->stopped());
  }
  ::close(first[0]);

  int second[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
  {
    ServedPeer serving(second[0], true);
    const host::runtime::ContextScope scope(serving.context());
    const auto requester = host::runtime::current_requester();
    ASSERT_NE(requester, nullptr);
    EXPECT_FALSE(requester->stopped());
    ::shutdown(second[1], SHUT_WR);
    EXPECT_FALSE(requester->stopped());
    EXPECT_FALSE(current_peer_presence().gone());
  }
  char interim[64] = {};
  const auto got = ::recv(second[1], interim, sizeof interim - 1, MSG_DONTWAIT);
  EXPECT_GT(got, 0) << "no interim answer to the second peer";
  EXPECT_TRUE(std::string_view(interim).starts_with("HTTP/1.1 102")) << interim;
  ::close(second[0]);
  ::close(second[1]);
}

// A declared length is a claim, not a reason to set memory aside: bodies
// that never come cost what has arrived, so a crowd of such peers cannot
// exhaust the address space of the process.
TEST(TransportTest, DeclaredBodyLengthsReserveNoMemory) {
  auto app = std::make_shared<App>();
  app->post("/length", [](Request& r) { return text_response(std::to_string(r.body.size())); });
  ServerSettings settings;
  settings.socket_shares = 1;
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);
  const std::string head = "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: 33554432\r\n\r\na";
  constexpr int kPeers = 40;
  const std::size_t before = fakes::heap_bytes_in_use();
  std::vector<std::unique_ptr<RawConnection>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(peers.back()->send(head));
  }
  // A request after them in the same socket share: once it is answered,
  // every head before it has been read.
  const auto ping = raw_exchange(port, "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_EQ(ping.status, 200);
  // Reserving each declared length would add 40 x 32 MiB.
  EXPECT_LT(fakes::heap_bytes_in_use(), before + std::size_t{256} * 1024 * 1024);
}

// An HTTP/1.0 peer cannot be sent "100 Continue": its expectation is
// ignored. Its body, never sent, is cut at its time with nothing sent before;
// one it sends at once is served. An HTTP/1.1 peer asking the same is told
// to go on.
TEST(TransportTest, AnHttp10PeerExpectingContinueIsSentNone) {
  auto app = std::make_shared<App>();
  app->post("/length", [](Request& r) { return text_response(std::to_string(r.body.size())); });
  ServerSettings settings;
  settings.body_timeout_seconds = 1;
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);

  RawConnection http11(port);
  ASSERT_TRUE(http11.send("POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_FALSE(http11.read_until("HTTP/1.1 100 Continue\r\n\r\n").empty()) << http11.received();

  RawConnection http10(port);
  ASSERT_TRUE(http10.send("POST /length HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_TRUE(http10.closed_by_server(kHangGuardMs));
  EXPECT_EQ(http10.received(), "");

  const auto served =
      raw_exchange(port, "POST /length HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello");
  EXPECT_EQ(served.status, 200) << served.head;
  EXPECT_EQ(served.body, "5");
}

// The server listens on its port with several queues that share it; a second
// server asking for the same port must still be refused, not let in to share.
TEST(TransportTest, ASecondServerOnAPortInUseIsRefused) {
  auto app = std::make_shared<App>();
  app->get("/ping", [](Request&) { return text_response("pong"); });
  HttpServer first(app, ServerSettings{});
  const int port = first.start("127.0.0.1", 0);
  HttpServer second(app, ServerSettings{});
  EXPECT_THROW((void)second.start("127.0.0.1", port), std::runtime_error);
  const auto answer = raw_exchange(port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.status, 200);
}

}  // namespace
}  // namespace vesk::web

namespace vesk::web {
namespace {

// A request no route takes, or one to a route that takes callers without a
// key, is decided from its head: the answer comes while no byte of the body
// has been sent, so the server holds none of it.
TEST(TransportTest, BodiesNoRouteWouldReadOrTooLongForAPublicRouteAreRefusedFromTheHead) {
  auto app = std::make_shared<App>();
  std::atomic<int> ran{0};
  auto length = [&ran](Request& r) {
    ++ran;
    return text_response(std::to_string(r.body.size()));
  };
  app->post("/public", length);
  app->get("/read-only", length);
  RouteOptions keyed;
  keyed.head_check = [](const Request& r) {
    if (r.headers.value_or("X-Key", "") != "good") throw HttpError(401, "Invalid API key.");
    return HeadPass{};
  };
  app->post("/keyed", length, keyed);
  ServerSettings settings;
  settings.max_public_body_bytes = 64 * 1024;
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);

  struct Case {
    const char* request_line;
    std::size_t declared;
    const char* extra;
    int status;
    const char* detail;
  };
  const Case refused[] = {
      {"POST /no/such/route", 32u << 20, "", 404, "Not Found"},
      {"PUT /read-only", 32u << 20, "", 405, "Method Not Allowed"},
      {"POST /public", 64 * 1024 + 1, "", 413, "this route takes at most 65536 bytes"},
      {"POST /keyed", 32u << 20, "X-Key: bad\r\n", 401, "Invalid API key."},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.request_line);
    RawConnection peer(port);
    ASSERT_TRUE(peer.send(std::string(c.request_line) + " HTTP/1.1\r\nHost: x\r\n" + c.extra +
                          "Content-Length: " + std::to_string(c.declared) + "\r\n\r\n"));
    EXPECT_FALSE(peer.read_until(c.detail).empty()) << peer.received();
    EXPECT_EQ(status_of(peer.received()), c.status);
    EXPECT_NE(peer.received().find("Connection: close\r\n"), std::string::npos);
  }
  EXPECT_EQ(ran.load(), 0);

  // What a route takes from anyone still arrives after its head, as does a
  // keyed caller's body beyond that room.
  const Case served[] = {
      {"POST /public", 64 * 1024, "", 200, "\r\n\r\n65536"},
      {"POST /keyed", 1u << 20, "X-Key: good\r\n", 200, "\r\n\r\n1048576"},
  };
  for (const Case& c : served) {
    SCOPED_TRACE(c.request_line);
    RawConnection peer(port);
    ASSERT_TRUE(peer.send(std::string(c.request_line) + " HTTP/1.1\r\nHost: x\r\n" + c.extra +
                          "Content-Length: " + std::to_string(c.declared) + "\r\nExpect: 100-continue\r\n\r\n"));
    ASSERT_FALSE(peer.read_until("HTTP/1.1 100 Continue\r\n\r\n").empty());
    ASSERT_TRUE(peer.send(std::string(c.declared, 'a')));
    EXPECT_FALSE(peer.read_until(c.detail).empty()) << peer.received();
  }
  EXPECT_EQ(ran.load(), 2);
}

// Many strangers each sending a 32 MiB body to a path nothing serves cost
// the server a read buffer each, not their bodies.
TEST(TransportTest, LargeBodiesOfStrangersToUnknownRoutesAreNeverHeld) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#endif
  auto app = std::make_shared<App>();
  app->get("/ping", [](Request&) { return text_response("pong"); });
  HttpServer server(app, ServerSettings{});
  const int port = server.start("127.0.0.1", 0);
  constexpr int kPeers = 48;
  constexpr std::size_t kBody = 32u << 20;
  const std::string piece(1u << 20, 'a');
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts over from here
  const long before = fakes::status_kib("VmHWM");
  std::atomic<int> answered{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.emplace_back([&] {
      RawConnection peer(port);
      if (!peer.send("POST /no/such/route HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) +
                     "\r\n\r\n")) {
        return;
      }
      // The answer comes from the head; the peer sends its body all the same.
      if (!peer.read_until("Not Found").empty()) ++answered;
      for (std::size_t sent = 0; sent < kBody && peer.send(piece); sent += piece.size()) {
      }
    });
  }
  for (auto& peer : peers) peer.join();
  const long grown = fakes::status_kib("VmHWM") - before;
  EXPECT_EQ(answered.load(), kPeers);
  EXPECT_LT(grown, 256 * 1024) << "peak grew by " << grown / 1024 << " MiB";
}

}  // namespace
}  // namespace vesk::web
