// Label statistics of a mailbox with 200 user labels while Gmail takes 50 ms
// per answer: the computation as it runs (label details read concurrently on
// the bounded executor) against reading the labels one after another, in the
// same run. Counters: labels, executor threads, and for the concurrent run its
// speed-up over the sequential one measured just before.

#include "fakes/fake_gmail.hpp"
#include "fakes/fake_google.hpp"
#include "google/credentials/auth.hpp"
#include "google/credentials/task_handoff.hpp"
#include "google_mail/services/labels.hpp"
#include "google_mail/tasks/label_stats_task.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/config_service.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "host/crypto/random.hpp"
#include "host/runtime/executor.hpp"
#include "http/curl_client.hpp"
#include "http/upstream_remap.hpp"
#include "lib/one_request.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using namespace vesk;

constexpr int kLabels = 200;
constexpr auto kGmailDelay = std::chrono::milliseconds(50);
constexpr std::size_t kExecutorThreads = 8;
constexpr const char* kEmail = "bench@example.com";

struct Mailbox {
  Mailbox()
      : gmail(google),
        http(std::make_shared<http::CurlClient>(http::UpstreamRemap::parse(google.remap()))),
        config({{"GOOGLE_TOKEN_URI", "https://oauth2.googleapis.com/token"},
                {"GOOGLE_CLIENT_ID", google.client_id()},
                {"GOOGLE_CLIENT_SECRET", google.client_secret()}},
               false),
        encryption(host::crypto::random_bytes(host::crypto::EncryptionManager::kKeySize)) {
    google.add_account({.email = kEmail, .name = "Bench"});
    for (int i = 0; i < kLabels; ++i) (void)gmail.add_label(kEmail, {{"name", "Label " + std::to_string(i)}});
    gmail.set_delay(kGmailDelay);
    client = google::credentials::GoogleClientSettings::from_config(config);
    credentials = std::make_shared<google::credentials::GoogleCredentials>(google.issue_access_token(kEmail),
                                                                   google.issue_refresh_token(kEmail), std::nullopt,
                                                                   client);
    services = {.cache = std::make_shared<host::MemoryCache>(),
                .encryption = &encryption,
                .queue = nullptr,
                .http = http,
                .executor = std::make_shared<host::runtime::Executor>(kExecutorThreads),
                .client = client};
  }

  fakes::FakeGoogle google;
  fakes::FakeGmail gmail;
  std::shared_ptr<http::CurlClient> http;
  host::ConfigService config;
  host::crypto::EncryptionManager encryption;
  google::credentials::ClientSettingsPtr client;
  std::shared_ptr<google::credentials::GoogleCredentials> credentials;
  google_mail::tasks::LabelStatsServices services;
};

Mailbox& mailbox() {
  static Mailbox instance;
  return instance;
}

double sequential_seconds = 0;

// The peer: the list, then each label's details, one request at a time.
void BM_LabelStatsSequential(benchmark::State& state) {
  auto& box = mailbox();
  for (auto _ : state) {
    const bench::OneRequest request;
    const auto start = std::chrono::steady_clock::now();
    const google_mail::services::GoogleMailLabelsService service(*box.credentials, box.http);
    const json::Value list = service.list_labels();
    std::size_t read = 0;
    for (const auto& label : list.at("labels").as_array()) {
      benchmark::DoNotOptimize(service.get_label_details(std::string(label.at("id").as_string())));
      ++read;
    }
    sequential_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["labels"] = static_cast<double>(read);
  }
}

void BM_LabelStatsConcurrent(benchmark::State& state) {
  auto& box = mailbox();
  for (auto _ : state) {
    state.PauseTiming();
    google::credentials::hand_credentials_to_task(*box.services.cache, box.encryption,
                                           google_mail::tasks::get_label_stats_auth_key(kEmail), *box.credentials,
                                           std::chrono::seconds(900));
    state.ResumeTiming();
    // The statistics are a task's work: the task runner opens its context.
    const bench::OneRequest request;
    const auto start = std::chrono::steady_clock::now();
    const json::Value stats = google_mail::tasks::compute_label_stats(box.services, kEmail);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["labels"] = static_cast<double>(stats.as_object().size());
    state.counters["threads"] = static_cast<double>(kExecutorThreads);
    if (sequential_seconds > 0) state.counters["speedup_vs_sequential"] = sequential_seconds / seconds;
  }
}

// Sequential first, so the concurrent run can state its ratio.
BENCHMARK(BM_LabelStatsSequential)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LabelStatsConcurrent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
