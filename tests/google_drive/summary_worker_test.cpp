// The type summaries with the Redis task queue: with no worker answering the
// server runs the task itself, and with a `vesk-connectors worker` process the
// task runs there, the credential and the result passing through Redis.
#include "fakes/hang_guard.hpp"
#include "summary_server.hpp"

#include "fakes/comes_true.hpp"
#include "google_drive/tasks/file_types.hpp"
#include "host/crypto/base64.hpp"
#include "host/crypto/random.hpp"
#include "server/executable_process.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vesk::google_drive::testing {
namespace {

using namespace std::chrono_literals;

// Redis databases no other test queues tasks on: a worker listening there
// takes only this file's tasks.
constexpr const char* kCacheDatabase = "/7";
constexpr const char* kWorkerBroker = "/8";
constexpr const char* kIdleBroker = "/9";

std::optional<std::string> redis_server() {
  const char* url = std::getenv("VESK_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  const std::string text(url);
  return text.substr(0, text.rfind('/'));
}

std::map<std::string, std::string> redis_settings(const std::string& redis, const char* broker,
                                                  const std::string& encryption_key) {
  return {{"VESK_REDIS_URL", redis + kCacheDatabase},
          {"VESK_TASK_BROKER_URL", redis + broker},
          {"VESK_ENCRYPTION_KEY", encryption_key},
          {"VESK_TASK_RESULT_TIMEOUT", "60"}};
}

std::string new_key() { return host::crypto::base64_encode(host::crypto::random_bytes(32)); }

json::Object folder_request(const std::string& folder_id, json::Object more = {}) {
  more["folder_id"] = folder_id;
  return more;
}

std::string tree(SummaryServer& server) {
  const std::string top =
      server.drive().add_file({.name = "top", .mime_type = "application/vnd.google-apps.folder"});
  (void)server.drive().add_file({.name = "a", .mime_type = "text/csv", .parents = {top}});
  return top;
}

TEST(SummaryWithRedis, WithoutAWorkerTheServerCountsItself) {
  const auto redis = redis_server();
  if (!redis) GTEST_SKIP() << "VESK_TEST_REDIS_URL is not set";
  SummaryServer server(redis_settings(*redis, kIdleBroker, new_key()));
  const std::string top = tree(server);
  // Not waiting, yet answered: no worker would ever pick the task up.
  EXPECT_EQ(SummaryServer::data_of(server.post("/summarize_folder_total_files_by_type", folder_request(top))),
            json::parse(R"({"folder_id": ")" + top + R"(", "summary": {"spreadsheets": 1}})"));
  EXPECT_TRUE(server.services().cache().get(tasks::get_summarize_files_cache_key(server.email(), top)));
}

// `vesk-connectors worker` with the server's settings, its output in a file.
class WorkerProcess {
 public:
  explicit WorkerProcess(const std::map<std::string, std::string>& settings) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-summary-worker-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    std::vector<std::string> env{"REVEZU_API_KEY=", "VESK_WHITELISTED_KEYS=", "VESK_LOG_LEVEL=info"};
    for (const auto& [name, value] : settings) env.push_back(name + "=" + value);
    process_ = std::make_unique<server::testing::Process>(VESK_CONNECTORS_BINARY, std::vector<std::string>{"worker"},
                                                          directory_, env, directory_ / "output.log");
  }
  ~WorkerProcess() {
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  [[nodiscard]] std::string output() const {
    std::ifstream in(directory_ / "output.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = vesk::testing::kHangGuard) const {
    return vesk::testing::comes_true([&] { return output().find(text) != std::string::npos; }, timeout, 20ms);
  }

 private:
  std::filesystem::path directory_;
  std::unique_ptr<server::testing::Process> process_;
};

TEST(SummaryWithRedis, AWorkerProcessRunsTheSummaries) {
  const auto redis = redis_server();
  if (!redis) GTEST_SKIP() << "VESK_TEST_REDIS_URL is not set";
  SummaryServer server(redis_settings(*redis, kWorkerBroker, new_key()));
  WorkerProcess worker(server.settings());
  ASSERT_TRUE(worker.wait_for("started with")) << worker.output();

  const std::string top = tree(server);
  const json::Value expected =
      json::parse(R"({"folder_id": ")" + top + R"(", "summary": {"spreadsheets": 1}})");
  EXPECT_EQ(SummaryServer::data_of(
                server.post("/summarize_folder_total_files_by_type", folder_request(top, {{"waiting", true}}))),
            expected);
  EXPECT_NE(worker.output().find("Start processing folder files ID: " + top), std::string::npos) << worker.output();

  // Not waiting: the worker posts the result when it is done.
  const std::string other = tree(server);
  EXPECT_EQ(SummaryServer::data_of(server.post(
                "/summarize_folder_total_files_by_type",
                folder_request(other, {{"callback_urls", json::Array{server.hook()}}}))),
            json::parse(R"({"is_processing": true})"));
  const auto posted = server.posted("/hook", 1);
  ASSERT_EQ(posted.size(), 1u) << worker.output();
  EXPECT_EQ(posted[0], json::parse(R"({"folder_id": ")" + other + R"(", "summary": {"spreadsheets": 1}})"));

  const json::Value whole =
      SummaryServer::data_of(server.post("/summarize_total_files_by_type", {{"waiting", true}}));
  EXPECT_EQ(whole.at("total_all_files"), json::parse(R"({"spreadsheets": 2})"));
  EXPECT_NE(worker.output().find("Finish processing all files for email: " + server.email()), std::string::npos);
  // The credential handed over for each run was redeemed by it.
  EXPECT_EQ(worker.output().find("expired or was used already"), std::string::npos);
}

}  // namespace
}  // namespace vesk::google_drive::testing
