#include "http/json_call.hpp"

#include "fakes/fake_server.hpp"
#include "http/curl_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk::http {
namespace {

using fakes::FakeServer;
using fakes::Reply;

class JsonCallTest : public ::testing::Test {
 protected:
  [[nodiscard]] Request post(std::string_view path) const {
    Request request;
    request.method = "POST";
    request.url = server.base_url() + std::string(path) + "?secret=s3cr3t";
    request.headers.add("Authorization", "Bearer t0ken");
    request.body = JsonBody{json::Object{{"k", 1}}};
    return request;
  }

  FakeServer server;
  CurlClient client;
};

TEST_F(JsonCallTest, A2xxJsonBodyIsAnsweredUnread) {
  server.on("POST", "/ok", Reply::json(json::parse(R"([{"a":1},"b"])"), 201));
  EXPECT_EQ(perform_json(client, post("/ok"), "Test API"), json::parse(R"([{"a":1},"b"])"));
}

TEST_F(JsonCallTest, EveryOtherOutcomeIsATypedErrorWithTheCallersStatus) {
  struct Case {
    const char* name;
    Reply reply;
    int caller_status;
    int upstream_status;
    bool is_status_error;
    const char* message;
  };
  const Case kCases[]{
      {"refused key", Reply::json(json::Object{{"message", "Bad credentials"}}, 401), 401, 401, true,
       "Test API answered 401 to POST /call: Bad credentials"},
      {"nested error", Reply::json(json::parse(R"({"error":{"message":"no such org"}})"), 404), 404, 404, true,
       "Test API answered 404 to POST /call: no such org"},
      {"server fault, no document", Reply::text("<html>oops</html>", 503), 502, 503, true,
       "Test API answered 503 to POST /call"},
      {"odd status", Reply::text("", 304), 502, 304, true, "Test API answered 304 to POST /call"},
      {"empty success", Reply::text("", 200), 502, 200, false,
       "Test API answered POST /call with a body that is not JSON: invalid JSON at line 1 column 1 (char 0): "
       "incomplete JSON"},
      {"text success", Reply::text("fine", 200), 502, 200, false,
       "Test API answered POST /call with a body that is not JSON: invalid JSON at line 1 column 2 (char 1): "
       "syntax error"},
      {"nested past the bound", Reply::text(std::string(300, '[') + std::string(300, ']'), 200), 502, 200, false,
       "Test API answered POST /call with a body that is not JSON: invalid JSON at line 1 column 257 (char 256): "
       "nested more than 256 levels deep"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.on("POST", "/call", c.reply);
    try {
      (void)perform_json(client, post("/call"), "Test API");
      ADD_FAILURE() << "no error";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.status_code(), c.caller_status);
      EXPECT_EQ(e.upstream_status(), c.upstream_status);
      EXPECT_EQ(dynamic_cast<const StatusError*>(&e) != nullptr, c.is_status_error);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(JsonCallTest, StatusErrorKeepsTheAnswer) {
  server.on("POST", "/call", Reply::json(json::Object{{"message", "Forbidden"}}, 403));
  try {
    (void)perform_json(client, post("/call"), "Test API");
    ADD_FAILURE() << "no error";
  } catch (const StatusError& e) {
    EXPECT_EQ(e.response().status, 403);
    EXPECT_EQ(e.response().json(), json::parse(R"({"message":"Forbidden"})"));
  }
}

TEST_F(JsonCallTest, NoAnswerIs502AndTimeIs504WithoutTheQuery) {
  Request unreachable = post("/call");
  {
    FakeServer closed;
    unreachable.url = closed.base_url() + "/call?secret=s3cr3t";
  }
  try {
    (void)perform_json(client, unreachable, "Test API");
    ADD_FAILURE() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.status_code(), 502);
    EXPECT_EQ(e.upstream_status(), 0);
    EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos);
  }

  server.on("POST", "/slow", [this](const fakes::RecordedRequest&) {
    (void)server.block_until_released();
    return Reply::json(json::Object{});
  });
  Request slow = post("/slow");
  slow.timeout = std::chrono::milliseconds(200);
  try {
    (void)perform_json(client, slow, "Test API");
    ADD_FAILURE() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.status_code(), 504);
    EXPECT_EQ(std::string(e.what()), "Test API did not answer POST /slow in time");
  }
  server.release();
}

}  // namespace
}  // namespace vesk::http
