#include "json/json.hpp"
#include "fakes/hang_guard.hpp"
#include "serving_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::server::testing {
namespace {

// Every answer under concurrent load, a share of the requests deliberately
// broken, is well-formed JSON with the status its request deserves.
TEST(LoadTest, ConcurrentClientsWithMalformedRequestsAllGetTheRightAnswer) {
  constexpr int kRequests = 2000;
  constexpr int kClients = 32;
  auto& fixture = ServingFixture::instance();

  struct Kind {
    const char* name;
    int status;
  };
  const Kind kinds[] = {{"valid echo", 200},       {"valid echo", 200},        {"valid upload", 200},
                        {"valid echo", 200},       {"truncated JSON", 400},    {"wrong content type", 415},
                        {"oversized body", 413},   {"broken multipart", 400},  {"bad key", 401},
                        {"invalid body", 422}};
  constexpr int kKinds = static_cast<int>(std::size(kinds));
  const std::string oversized = "{\"name\":\"" + std::string(kMaxBodyBytes, 'x') + "\"}";

  auto make = [&](int index) {
    http::Request r;
    r.method = "POST";
    r.url = fixture.probe_url("/echo");
    r.headers.add("X-Api-Key", kMasterKey);
    const std::string name = "n" + std::to_string(index);
    switch (index % kKinds) {
      case 0:
      case 1:
      case 3: r.body = http::JsonBody{json::Object{{"name", name}, {"count", index % 100 + 1}}}; break;
      case 2:
        r.url = fixture.probe_url("/upload");
        r.body = http::MultipartBody{{{"file", name + ".txt", "text/plain", name}, {"note", {}, "", name}}};
        break;
      case 4: r.body = http::RawBody{R"({"name":")" + name, "application/json"}; break;
      case 5: r.body = http::RawBody{R"({"name":")" + name + R"("})", "text/plain"}; break;
      case 6: r.body = http::RawBody{oversized, "application/json"}; break;
      case 7:
        r.url = fixture.probe_url("/upload");
        r.body = http::RawBody{"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nabc",
                               "multipart/form-data; boundary=b"};
        break;
      case 8:
        r.headers.set("X-Api-Key", "not-a-key");
        r.body = http::JsonBody{json::Object{{"count", 0}}};
        break;
      case 9: r.body = http::JsonBody{json::Object{{"name", name}, {"count", 1000}}}; break;
    }
    r.timeout = vesk::testing::kHangGuard;
    return r;
  };

  std::atomic<int> next{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::map<std::string, int> counts;
  auto client = [&] {
    for (int index; (index = next.fetch_add(1)) < kRequests;) {
      const Kind& kind = kinds[index % kKinds];
      std::string problem;
      try {
        const auto response = fixture.client().perform(make(index));
        const json::Value body = response.json();
        const std::string name = "n" + std::to_string(index);
        if (response.status != kind.status) {
          problem = "status " + std::to_string(response.status) + ": " + response.body.substr(0, 200);
        } else if (kind.status == 200) {
          const auto& data = body.at("data");
          const auto& echoed = index % kKinds == 2 ? data.at("note") : data.at("item_name");
          if (echoed != json::Value(name)) problem = "answer of another request: " + response.body;
        } else if (!body.as_object().contains("detail")) {
          problem = "no detail: " + response.body;
        }
      } catch (const std::exception& e) {
        problem = e.what();
      }
      std::lock_guard lock(mutex);
      ++counts[kind.name];
      if (!problem.empty()) failures.push_back(std::string(kind.name) + " #" + std::to_string(index) + ": " + problem);
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back(client);
  for (auto& t : clients) t.join();

  int total = 0;
  for (const auto& [name, count] : counts) total += count;
  EXPECT_EQ(total, kRequests);
  EXPECT_TRUE(failures.empty()) << failures.size() << " bad answers, first: " << failures.front();
}

}  // namespace
}  // namespace vesk::server::testing
