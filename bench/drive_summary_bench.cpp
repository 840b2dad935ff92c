// The folder-tree type summary over a slow Drive: 2 000 files in 20 folders
// (a top folder, 4 below it and 15 below those, 100 files each), the fake
// Drive answering every page after 50 ms. The same tree is counted with one
// folder listing at a time and with the fan-out's default bound per request
// (VESK_FANOUT_PER_REQUEST); each iteration starts with an empty cache, so every folder is
// listed. Compare the two real times of one run.

#include "fakes/fake_google.hpp"
#include "fakes/fake_google_drive.hpp"
#include "google/credentials/auth.hpp"
#include "google_drive/tasks/constants.hpp"
#include "google_drive/tasks/drive_summaries.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/config_service.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/work_limits.hpp"
#include "http/curl_client.hpp"
#include "http/upstream_remap.hpp"
#include "lib/one_request.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vesk;

constexpr int kFilesPerFolder = 100;
constexpr auto kPageDelay = std::chrono::milliseconds(50);

struct SlowDrive {
  SlowDrive()
      : drive(google),
        http(std::make_shared<http::CurlClient>(http::UpstreamRemap::parse(google.remap()))),
        config({{"GOOGLE_TOKEN_URI", "https://oauth2.googleapis.com/token"},
                {"GOOGLE_CLIENT_ID", google.client_id()},
                {"GOOGLE_CLIENT_SECRET", google.client_secret()}},
               false) {
    google.add_account({.email = "ada@example.com", .name = "Ada"});
    credentials = std::make_shared<google::credentials::GoogleCredentials>(
        google.issue_access_token("ada@example.com"), google.issue_refresh_token("ada@example.com"), std::nullopt,
        google::credentials::GoogleClientSettings::from_config(config));
    const auto folder = [&](const std::string& parent) {
      std::vector<std::string> parents;
      if (!parent.empty()) parents.push_back(parent);
      const std::string id =
          drive.add_file({.name = "folder", .mime_type = "application/vnd.google-apps.folder", .parents = parents});
      for (int i = 0; i < kFilesPerFolder; ++i) {
        drive.add_file({.name = "file", .mime_type = i % 2 == 0 ? "application/pdf" : "text/csv", .parents = {id}});
      }
      ++folders;
      return id;
    };
    top = folder("");
    std::vector<std::string> middle;
    for (int i = 0; i < 4; ++i) middle.push_back(folder(top));
    for (int i = 0; i < 15; ++i) (void)folder(middle[static_cast<std::size_t>(i) % middle.size()]);
    drive.set_list_delay(kPageDelay);
  }

  fakes::FakeGoogle google;
  fakes::FakeGoogleDrive drive;
  std::shared_ptr<http::CurlClient> http;
  host::ConfigService config;
  std::shared_ptr<google::credentials::GoogleCredentials> credentials;
  std::string top;
  int folders = 0;
};

SlowDrive& slow_drive() {
  static SlowDrive instance;
  return instance;
}

void BM_FolderSummaryOverASlowDrive(benchmark::State& state) {
  SlowDrive& setup = slow_drive();
  host::runtime::Executor executor(8);
  const auto concurrency = static_cast<std::size_t>(state.range(0));
  host::runtime::WorkLimits limits;
  limits.per_request = concurrency;
  host::runtime::set_work_limits(limits);
  std::int64_t files = 0;
  for (auto _ : state) {
    // The summary is a task's work: the task runner opens its context.
    const bench::OneRequest request;
    host::MemoryCache cache;
    const json::Object summary = google_drive::tasks::process_folder_summary(
        "ada@example.com", setup.top, cache, {*setup.credentials, setup.http, executor});
    files = 0;
    for (const auto& [category, count] : summary) files += count.as_int64();
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["folders"] = setup.folders;
  state.counters["concurrent_listings"] = static_cast<double>(concurrency);
  host::runtime::set_work_limits(host::runtime::WorkLimits{});
}
BENCHMARK(BM_FolderSummaryOverASlowDrive)
    ->Arg(1)
    ->Arg(static_cast<std::int64_t>(vesk::host::runtime::WorkLimits{}.per_request))
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
