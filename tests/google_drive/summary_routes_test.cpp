// The two type-summary routes end to end over HTTP: the real server with the
// local task queue (its executor is the worker), the fake Drive, and a
// loopback webhook receiver.
#include "fakes/hang_guard.hpp"
#include "summary_server.hpp"

#include "common/cache.hpp"
#include "google_drive/tasks/file_types.hpp"
#include "host/cache/cache_service.hpp"

#include <future>

namespace vesk::google_drive::testing {
namespace {

constexpr std::string_view kFolder = "application/vnd.google-apps.folder";

SummaryServer& server() {
  // Few executor threads, so that callers who hold them show.
  static SummaryServer instance(std::map<std::string, std::string>{{"VESK_EXECUTOR_THREADS", "4"}});
  return instance;
}

std::string folder(const std::string& name, std::vector<std::string> parents = {}) {
  return server().drive().add_file({.name = name, .mime_type = std::string(kFolder), .parents = std::move(parents)});
}

void file(std::string_view type, std::vector<std::string> parents) {
  (void)server().drive().add_file({.name = "f", .mime_type = std::string(type), .parents = std::move(parents)});
}

// A folder with one Google Doc and a subfolder holding a PDF and a picture.
std::string small_tree() {
  const std::string top = folder("top");
  file("application/vnd.google-apps.document", {top});
  const std::string sub = folder("sub", {top});
  file("application/pdf", {sub});
  file("image/png", {sub});
  return top;
}

json::Value folder_result(const std::string& id, const char* summary) {
  return json::Object{{"folder_id", id}, {"summary", json::parse(summary)}};
}

std::optional<std::string> stored(const std::string& key) { return server().services().cache().get(key); }

TEST(SummaryRoutes, FolderSummaryIsCountedThenAnsweredFromTheCache) {
  const std::string top = small_tree();
  server().hooks().clear_requests();
  const json::Value expected = folder_result(top, R"({"documents": 2, "others": 1})");
  EXPECT_EQ(SummaryServer::data_of(server().post("/summarize_folder_total_files_by_type",
                                                 {{"folder_id", top}, {"waiting", true}})),
            expected);
  EXPECT_EQ(server().listings_of(top), 1);

  // Stored now: answered at once, without waiting and without Drive, and
  // posted to the callback URLs given.
  EXPECT_EQ(SummaryServer::data_of(server().post("/summarize_folder_total_files_by_type",
                                                 {{"folder_id", top}, {"callback_urls", json::Array{server().hook()}}})),
            expected);
  EXPECT_EQ(server().listings_of(top), 1);
  const auto posted = server().posted("/hook", 1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], expected);
}

TEST(SummaryRoutes, NotWaitingAnswersProcessingAndPostsTheResult) {
  const std::string top = small_tree();
  server().hooks().clear_requests();
  // Waiting is ignored when callback URLs are given.
  EXPECT_EQ(SummaryServer::data_of(server().post(
                "/summarize_folder_total_files_by_type",
                {{"folder_id", top}, {"waiting", true}, {"callback_urls", json::Array{server().hook("/other-hook")}}})),
            json::parse(R"({"is_processing": true})"));
  const auto posted = server().posted("/other-hook", 1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], folder_result(top, R"({"documents": 2, "others": 1})"));
}

// The whole Drive is every file the fake holds, so this case has a server and
// a Drive of its own: what the other cases add is not counted here.
TEST(SummaryRoutes, WholeDriveSummaryWaitsStoresAndPosts) {
  SummaryServer own;
  auto& drive = own.drive();
  (void)drive.add_file({.name = "sheet", .mime_type = "application/vnd.google-apps.spreadsheet",
                        .parents = {fakes::FakeGoogleDrive::root_id()}});
  const std::string top = drive.add_file({.name = "top", .mime_type = std::string(kFolder)});
  (void)drive.add_file({.name = "doc", .mime_type = "application/vnd.google-apps.document", .parents = {top}});
  const json::Value summary = SummaryServer::data_of(own.post(
      "/summarize_total_files_by_type", {{"waiting", true}, {"callback_urls", json::Array{own.hook()}}}));
  ASSERT_TRUE(summary.is_object()) << summary;
  // Every file the fake holds is the caller's; the sheet lies in My Drive.
  EXPECT_EQ(summary.at("total_my_drive_files"), json::parse(R"({"spreadsheets": 1})"));
  EXPECT_TRUE(summary.at("total_all_files").as_object().contains("documents")) << summary;
  EXPECT_EQ(own.posted("/hook", 1).at(0), summary);
  // Stored for the next caller, who gets it without waiting.
  EXPECT_EQ(SummaryServer::data_of(own.post("/summarize_total_files_by_type", {})), summary);
  EXPECT_TRUE(own.services().cache().get(tasks::get_summarize_all_files_cache_key(own.email())));
}

TEST(SummaryRoutes, CountingErrorsAreAnsweredAsErrorsAndNotStored) {
  // A folder Drive does not know: Drive's 404, never an empty summary.
  const auto unknown =
      server().post("/summarize_folder_total_files_by_type", {{"folder_id", "no-such-folder"}, {"waiting", true}});
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_FALSE(stored(tasks::get_summarize_files_cache_key(server().email(), "no-such-folder")));

  // A subfolder whose listing fails: the error reaches the caller and the
  // webhook, and neither the folder nor its parent is stored.
  const std::string top = folder("top");
  const std::string bad = folder("bad", {top});
  server().drive().fail_listing(bad, 503);
  server().hooks().clear_requests();
  const auto failed = server().post("/summarize_folder_total_files_by_type",
                                    {{"folder_id", top}, {"callback_urls", json::Array{server().hook()}}});
  EXPECT_EQ(SummaryServer::data_of(failed), json::parse(R"({"is_processing": true})"));
  const auto posted = server().posted("/hook", 1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].at("folder_id"), json::Value(top));
  EXPECT_TRUE(posted[0].as_object().contains("error")) << posted[0];
  EXPECT_FALSE(posted[0].as_object().contains("summary"));
  EXPECT_FALSE(stored(tasks::get_summarize_files_cache_key(server().email(), top)));
  EXPECT_FALSE(stored(tasks::get_summarize_files_cache_key(server().email(), bad)));

  // The failed run left no mark behind: the next request counts again.
  server().drive().fail_listing(bad, 0);
  EXPECT_EQ(SummaryServer::data_of(
                server().post("/summarize_folder_total_files_by_type", {{"folder_id", top}, {"waiting", true}})),
            folder_result(top, "{}"));
}

TEST(SummaryRoutes, ADeadCallbackUrlDoesNotHoldAnAnswerFromTheCache) {
  const std::string top = small_tree();
  const json::Value expected = folder_result(top, R"({"documents": 2, "others": 1})");
  EXPECT_EQ(SummaryServer::data_of(server().post("/summarize_folder_total_files_by_type",
                                                 {{"folder_id", top}, {"waiting", true}})),
            expected);
  // Every delivery to this hook hangs until released: an answer that waited
  // for it would not come back on its own.
  server().hooks().on_regex("POST", "/held-hook", [](const fakes::RecordedRequest&) {
    (void)server().hooks().block_until_released();
    return fakes::Reply::json(json::Object{});
  });
  server().hooks().clear_requests();
  auto answer = std::async(std::launch::async, [&top] {
    return server().post("/summarize_folder_total_files_by_type",
                         {{"folder_id", top}, {"callback_urls", json::Array{server().hook("/held-hook")}}});
  });
  ASSERT_TRUE(server().hooks().wait_for_requests(1));
  const bool answered = answer.wait_for(vesk::testing::kHangGuard) == std::future_status::ready;
  server().hooks().release();
  EXPECT_TRUE(answered) << "the answer waited for the webhook";
  EXPECT_EQ(SummaryServer::data_of(answer.get()), expected);
}

TEST(SummaryRoutes, ACallbackUrlTheServerMayNotCallIsRefusedWhenAsked) {
  // As deployed: webhooks may not reach the server's own networks.
  static SummaryServer strict(std::map<std::string, std::string>{{"VESK_WEBHOOK_ALLOW_PRIVATE", "false"}});
  const std::size_t google_calls = strict.google().server().request_count();
  struct Case {
    const char* path;
    json::Object body;
  };
  const Case cases[] = {
      {"/summarize_total_files_by_type", {{"callback_urls", json::Array{"http://127.0.0.1:9/hook"}}}},
      {"/summarize_folder_total_files_by_type",
       {{"folder_id", "x"}, {"callback_urls", json::Array{"https://93.184.216.34/ok", "http://[fd00::1]/hook"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = strict.post(c.path, c.body);
    ASSERT_EQ(answer.status, 422) << answer.body;
    const json::Value body = answer.json();
    const auto& error = body.at("detail").at(0);
    EXPECT_EQ(error.at("loc").at(1), "callback_urls");
    EXPECT_EQ(error.at("msg"), "Value error, Callback URL points to a private or local address");
  }
  EXPECT_EQ(strict.google().server().request_count(), google_calls) << "work started for a refused request";
}

TEST(SummaryRoutes, RefusalsAndBadBodies) {
  struct Case {
    const char* name;
    const char* path;
    const char* body;
    int status;
  };
  const Case kCases[]{
      {"no folder", "/summarize_folder_total_files_by_type", R"({"waiting": true})", 422},
      {"empty folder", "/summarize_folder_total_files_by_type", R"({"folder_id": ""})", 422},
      {"waiting not a flag", "/summarize_total_files_by_type", R"({"waiting": "soon"})", 422},
      {"relative callback", "/summarize_folder_total_files_by_type",
       R"({"folder_id": "x", "callback_urls": ["/hook"]})", 422},
      {"callback not http", "/summarize_total_files_by_type", R"({"callback_urls": ["ftp://example.com/x"]})", 422},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto answer = server().post(c.path, json::parse(c.body).as_object());
    EXPECT_EQ(answer.status, c.status) << answer.body;
  }
  // No bearer token, and a user without a linked Google account.
  EXPECT_EQ(server().post("/summarize_total_files_by_type", {}, std::string()).status, 401);
  EXPECT_EQ(server().post("/summarize_total_files_by_type", {}, server().unlinked_token()).status, 404);
}

TEST(SummaryRoutes, ASecondRequestJoinsTheRunningSummary) {
  const std::string top = folder("top");
  for (int i = 0; i < 3; ++i) {
    const std::string sub = folder("sub", {top});
    file("application/pdf", {sub});
  }
  server().hooks().clear_requests();
  const json::Value expected = folder_result(top, R"({"documents": 3})");
  const json::Value processing = json::parse(R"({"is_processing": true})");
  const auto request = [&top](json::Object more) {
    more["folder_id"] = top;
    return server().post("/summarize_folder_total_files_by_type", std::move(more));
  };
  // The first request's run stays at its first listing until released.
  server().drive().hold_listings();
  EXPECT_EQ(SummaryServer::data_of(request({})), processing);
  EXPECT_EQ(SummaryServer::data_of(request({{"callback_urls", json::Array{server().hook()}}})), processing);
  auto waiting = std::async(std::launch::async, [&] { return request({{"waiting", true}}); });
  server().drive().release_listings();
  EXPECT_EQ(SummaryServer::data_of(waiting.get()), expected);
  // The joined caller's URL got the run's result; the tree was listed once.
  EXPECT_EQ(server().posted("/hook", 1), std::vector<json::Value>{expected});
  EXPECT_EQ(server().listings_of(top), 1);
}

TEST(SummaryRoutes, AWaitingCallerWhoseJoinedRunFailedGetsTheError) {
  const std::string top = folder("top");
  const std::string bad = folder("bad", {top});
  server().drive().fail_listing(bad, 503);
  server().drive().hold_listings();
  EXPECT_EQ(SummaryServer::data_of(server().post("/summarize_folder_total_files_by_type", {{"folder_id", top}})),
            json::parse(R"({"is_processing": true})"));
  auto joined = std::async(std::launch::async, [&] {
    return server().post("/summarize_folder_total_files_by_type", {{"folder_id", top}, {"waiting", true}});
  });
  server().drive().release_listings();
  const auto answer = joined.get();
  server().drive().fail_listing(bad, 0);
  // Not an empty summary: the joined run failed, and so did the caller's own.
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_EQ(server().listings_of(top), 2);
}

TEST(SummaryRoutes, WaitingCallersNeverHoldEveryExecutorThread) {
  // Requests and local tasks share the server's executor (4 threads):
  // more waiting callers than threads must all be answered, not left waiting
  // for tasks that no free thread can start.
  std::vector<std::string> tops;
  for (int i = 0; i < 6; ++i) tops.push_back(small_tree());
  server().drive().set_list_delay(std::chrono::milliseconds(100));
  std::vector<std::future<http::Response>> answers;
  for (const auto& top : tops) {
    answers.push_back(std::async(std::launch::async, [top] {
      return server().post("/summarize_folder_total_files_by_type", {{"folder_id", top}, {"waiting", true}});
    }));
  }
  for (std::size_t i = 0; i < tops.size(); ++i) {
    SCOPED_TRACE(tops[i]);
    EXPECT_EQ(SummaryServer::data_of(answers[i].get()), folder_result(tops[i], R"({"documents": 2, "others": 1})"));
  }
  server().drive().set_list_delay(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace vesk::google_drive::testing
