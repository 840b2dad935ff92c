// Whole runs through the driver: the local backend for real, the E2B backend
// against its loopback fake.

#include "credentials/bearer.hpp"
#include "code_interpreter/helpers/execute_code.hpp"
#include "code_interpreter/sandbox/local_sandbox.hpp"
#include "code_interpreter/services/sandbox_creator.hpp"
#include "fakes/fake_e2b.hpp"
#include "fakes/hang_guard.hpp"
#include "host/config_service.hpp"
#include "host/crypto/base64.hpp"
#include "fakes/comes_true.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/stop_status.hpp"
#include "http/client.hpp"
#include "print_before_limit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace vesk::code_interpreter::helpers {
namespace {

using services::SandboxBackend;
using services::SandboxCreatorService;

class LocalRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_.kind = SandboxBackend::Kind::kLocal;
    backend_.local = std::make_shared<sandbox::LocalSandboxFactory>(
        sandbox::LocalSandboxSettings::from_config(host::ConfigService({}, false)));
  }
  static void TearDownTestSuite() { backend_.local.reset(); }

  json::Value run(const ExecuteCodeArgs& args, ArtifactLimits limits = {}) {
    SandboxCreatorService creator(backend_, nullptr, config_);
    return execute_code(creator, args, limits);
  }

  host::ConfigService config_{{}, false};
  static inline SandboxBackend backend_;
};

TEST_F(LocalRunTest, PrintedOutputWithoutFilesGivesTheRecordAndItsMessage) {
  auto answer = run({.code = "print('hello')"});
  ASSERT_TRUE(answer.is_object()) << answer;
  const auto& record = answer.as_object();
  EXPECT_EQ(record.at("status"), "success");
  EXPECT_EQ(record.at("stdout"), "hello\n");
  EXPECT_EQ(record.at("message"), "No new files were created during execution");
  std::vector<std::string> keys;
  for (const auto& member : record) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "code", "stdout", "stderr", "error", "duration_ms", "message"}));
}

TEST_F(LocalRunTest, TableIsReadAndPlotComesBackAsPngArtifact) {
  auto answer = run({.code = "import pandas as pd, matplotlib.pyplot as plt\n"
                             "df = pd.read_csv('/files/data.csv')\n"
                             "print(int(df['y'].sum()))\n"
                             "plt.plot(df['x'], df['y']); plt.savefig('/home/user/out/chart.png')\n"
                             "df.to_csv('out/copy.csv', index=False)\n",
                     .data_source = json::parse(R"([{"x": 1, "y": 10}, {"x": 2, "y": 32}])"),
                     .output_dirs = std::vector<std::string>{"/home/user/out", "out"}});
  ASSERT_TRUE(answer.is_object()) << answer;
  const auto& result = answer.as_object();
  ASSERT_TRUE(result.contains("artifacts")) << answer;
  const auto& artifacts = result.at("artifacts").as_array();
  ASSERT_EQ(artifacts.size(), 2u) << answer;
  const auto& png = artifacts[0].as_object();
  EXPECT_EQ(png.at("name"), "chart.png");
  EXPECT_EQ(png.at("mime_type"), "image/png");
  EXPECT_EQ(png.at("artifact_type"), "file");
  EXPECT_EQ(png.at("description"), "File created during execution: /home/user/out/chart.png");
  EXPECT_TRUE(host::crypto::base64_decode(png.at("data").as_string()).starts_with("\x89PNG"));
  const auto& csv = artifacts[1].as_object();
  EXPECT_EQ(host::crypto::base64_decode(csv.at("data").as_string()), "x,y\n1,10\n2,32\n");
  std::string summary(result.at("result").as_string());
  EXPECT_TRUE(summary.starts_with("Code executed successfully (status: success).\nOutput: 42\n\n")) << summary;
  EXPECT_NE(summary.find("![chart.png](chart.png)"), std::string::npos) << summary;
}

TEST_F(LocalRunTest, ArtifactLimitsLeaveFilesOutAndSaySo) {
  auto answer = run({.code = "for i in range(3): open(f'out/f{i}.txt', 'w').write('x' * 10)",
                     .output_dirs = std::vector<std::string>{"out"}},
                    ArtifactLimits{2, 1000});
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(answer.as_object().at("artifacts").as_array().size(), 2u);
  EXPECT_NE(std::string(answer.as_object().at("result").as_string()).find("Left out 1 file(s)"), std::string::npos)
      << answer;

  auto too_big = run({.code = "open('out/big.txt', 'w').write('x' * 5000)",
                      .output_dirs = std::vector<std::string>{"out"}},
                     ArtifactLimits{2, 1000});
  ASSERT_TRUE(too_big.is_object()) << too_big;
  EXPECT_FALSE(too_big.as_object().contains("artifacts"));
  EXPECT_NE(std::string(too_big.as_object().at("message").as_string()).find("`out/big.txt` (5000 bytes)"),
            std::string::npos)
      << too_big;
}

// Files beyond the cap on files looked at are counted, each once: when
// inotify's queue overflowed and everything was scanned again, and when
// output directories nest, so that two watches report the same file.
TEST_F(LocalRunTest, FilesBeyondTheCapAreCountedOnce) {
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  int queued = 0;
  limit >> queued;
  struct Case {
    const char* name;
    std::string directory;
    int files;
    std::vector<std::string> output_dirs;
  };
  const Case cases[] = {
      {"queue overflow", "out", queued + 1'000, {"out"}},
      {"nested output directories", "out/sub", 30, {"out", "out/sub"}},
  };
  ArtifactLimits limits{2, 1000};
  limits.max_collected_files = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.files > 200'000) continue;  // an inotify queue too long to overflow here
    auto answer = run({.code = "import os\nos.makedirs('" + c.directory + "', exist_ok=True)\n"
                               "for i in range(" + std::to_string(c.files) + "):\n"
                               "    open(f'" + c.directory + "/f{i}', 'w').write('x')\n",
                       .output_dirs = c.output_dirs},
                      limits);
    ASSERT_TRUE(answer.is_object()) << answer;
    ASSERT_TRUE(answer.as_object().contains("result")) << answer;
    const std::string summary(answer.as_object().at("result").as_string());
    EXPECT_NE(summary.find("Left out " + std::to_string(c.files - 2) + " file(s)"), std::string::npos) << summary;
    EXPECT_NE(summary.find("- and " + std::to_string(c.files - 10) + " more beyond the 10 files looked at"),
              std::string::npos)
        << summary;
  }
}

TEST_F(LocalRunTest, TimeoutIsReportedWithTheOutputSoFar) {
  const auto answer = printed_run::run_until_printed(
      [&](int seconds) { return run({.code = std::string(printed_run::kPrintsThenWaits), .timeout = seconds}); },
      printed_run::answer_says_printed);
  ASSERT_TRUE(answer.has_value()) << "no run got to its print";
  ASSERT_TRUE(answer->is_object()) << *answer;
  EXPECT_EQ(answer->as_object().at("status"), "timeout");
  EXPECT_EQ(answer->as_object().at("stdout"), "started\n");
}

// The run is killed at its requester's deadline, long before its own
// limit, and answers as the requester ended.
TEST_F(LocalRunTest, RunEndsWithItsRequester) {
  const host::runtime::RequesterScope scope(std::make_shared<host::runtime::Requester>(
      std::function<bool()>{}, host::runtime::Requester::Clock::now() + std::chrono::seconds(3)));
  auto answer = run({.code = "import time\nprint('started', flush=True)\ntime.sleep(200)", .timeout = 250});
  ASSERT_TRUE(answer.is_string()) << answer;
  EXPECT_NE(std::string(answer.as_string()).find("The request's time ran out"), std::string::npos) << answer;
}

TEST_F(LocalRunTest, RequestsRefusedBeforeAnySandboxExists) {
  json::Object keys;
  for (int i = 0; i < 1001; ++i) keys["k" + std::to_string(i)] = i;
  const json::Value many_keys(json::Array{json::Value(keys)});
  struct Case {
    const char* name;
    ExecuteCodeArgs args;
    int status;
  };
  const Case cases[] = {
      {"timeout 0", {.code = "1", .timeout = 0}, 400},
      {"timeout 301", {.code = "1", .timeout = 301}, 400},
      {"dot-dot", {.code = "1", .output_dirs = std::vector<std::string>{"out/../../etc"}}, 400},
      {"packages", {.code = "1", .additional_packages = std::vector<std::string>{"requests"}}, 400},
      {"17 output directories", {.code = "1", .output_dirs = std::vector<std::string>(17, "out")}, 422},
      {"1001 keys", {.code = "1", .data_source = many_keys}, 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)run(c.args);
      ADD_FAILURE() << "not refused";
    } catch (const sandbox::SandboxRefusal& refusal) {
      EXPECT_EQ(refusal.status_code(), c.status);
      // A refusal for size names the cap.
      if (c.status == 422) {
        EXPECT_NE(std::string(refusal.what()).find("at most"), std::string::npos) << refusal.what();
      }
    }
  }
}

// Holds a fake's answer until the test releases it, and says whether the
// requester has hung up. Shared with the fake's handler, which may still be
// waking up when a case ends.
struct Gate {
  std::atomic<bool> gone{false};
  // The call the gate is put in the way of has reached the service.
  std::atomic<bool> reached{false};
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  // The bound only keeps a broken build from hanging the suite.
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, vesk::testing::kHangGuard, [this] { return released; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};

class E2BRunTest : public ::testing::Test {
 protected:
  E2BRunTest()
      : fake_("e2b-key", "e2b.test"),
        config_({{"E2B_DOMAIN", "e2b.test"}, {"VESK_UPSTREAM_REMAP", fake_.remap_entries()}}, false) {
    backend_.kind = SandboxBackend::Kind::kE2B;
    backend_.http_client = http::make_http_client(config_);
    backend_.executor = executor_;
  }

  json::Value run(const ExecuteCodeArgs& args, const host::ConfigService* config = nullptr) {
    SandboxCreatorService creator(backend_, std::make_shared<credentials::BearerTokenAuthentication>("e2b-key"),
                                  config != nullptr ? *config : config_);
    return execute_code(creator, args, ArtifactLimits{});
  }

  fakes::FakeE2B fake_;
  host::ConfigService config_;
  // Gone before the fake, whose answers its jobs may still be waiting for.
  std::shared_ptr<host::runtime::Executor> executor_ = std::make_shared<host::runtime::Executor>(2);
  SandboxBackend backend_;
};

TEST_F(E2BRunTest, RunUploadsTheTableWatchesAndDownloadsCreatedFiles) {
  fake_.on_execute([](const std::string&) {
    fakes::FakeE2B::Run run;
    run.messages.push_back({{"type", "stdout"}, {"text", "done\n"}});
    run.created_files["/home/user/out/plots/"] = "";
    run.created_files["/home/user/out/plots/p.png"] = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    run.created_files["/home/user/elsewhere.txt"] = "not watched";
    return run;
  });
  auto answer = run({.code = "print('done')",
                     .data_source = json::parse(R"([{"a": 1}])"),
                     .output_dirs = std::vector<std::string>{"out"}});
  ASSERT_TRUE(answer.is_object()) << answer;
  const auto& artifacts = answer.as_object().at("artifacts").as_array();
  ASSERT_EQ(artifacts.size(), 1u) << answer;
  EXPECT_EQ(artifacts[0].as_object().at("name"), "p.png");
  EXPECT_EQ(artifacts[0].as_object().at("mime_type"), "image/png");
  EXPECT_EQ(artifacts[0].as_object().at("description"), "File created during execution: out/plots/p.png");
  EXPECT_EQ(fake_.files().at("/files/data.csv"), "a\n1\n");
  EXPECT_EQ(fake_.directories().count("/home/user/out"), 1u);
  EXPECT_EQ(fake_.created_sandboxes(), 1);
  EXPECT_EQ(fake_.killed_sandboxes(), 1);
  EXPECT_EQ(fake_.executed_code(), std::vector<std::string>{"print('done')"});
}

TEST_F(E2BRunTest, FailedRunKeepsItsErrorAndPackagesArriveAsData) {
  fake_.on_execute([](const std::string& code) {
    fakes::FakeE2B::Run run;
    if (code.find("pip") != std::string::npos) return run;
    run.messages.push_back({{"type", "stdout"}, {"text", "partial\n"}});
    run.messages.push_back({{"type", "error"}, {"name", "ValueError"}, {"value", "bad"}, {"traceback", "Traceback..."}});
    return run;
  });
  auto answer = run({.code = "raise ValueError('bad')",
                     .additional_packages = std::vector<std::string>{"requests", "x'); import os; ('"}});
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(answer.as_object().at("status"), "error");
  EXPECT_EQ(answer.as_object().at("error"), "ValueError: bad");
  EXPECT_EQ(answer.as_object().at("stdout"), "partial\n");
  auto code = fake_.executed_code();
  ASSERT_EQ(code.size(), 2u);
  // The hostile name is inside a JSON text inside a Python string literal.
  EXPECT_NE(code[0].find(R"(json.loads("[\"requests\", \"x'); import os; ('\"]"))"), std::string::npos) << code[0];
  EXPECT_EQ(fake_.killed_sandboxes(), 1);
}

TEST_F(E2BRunTest, MissingDomainOrRefusedKeyBecomeTheErrorResult) {
  host::ConfigService no_domain({{"VESK_UPSTREAM_REMAP", fake_.remap_entries()}}, false);
  auto answer = run({.code = "print(1)"}, &no_domain);
  ASSERT_TRUE(answer.is_string()) << answer;
  EXPECT_EQ(answer.as_string(),
            "{\n  \"status\": \"error\",\n  \"code\": \"print(1)\",\n  \"stdout\": \"\",\n  \"stderr\": \"\",\n"
            "  \"error\": \"E2B domain is not configured.\",\n  \"duration_ms\": 0\n}");
  EXPECT_EQ(fake_.created_sandboxes(), 0);

  SandboxCreatorService wrong_key(backend_, std::make_shared<credentials::BearerTokenAuthentication>("wrong"), config_);
  auto refused = execute_code(wrong_key, {.code = "print(1)"}, ArtifactLimits{});
  ASSERT_TRUE(refused.is_string()) << refused;
  EXPECT_NE(std::string(refused.as_string()).find("E2B sandbox creation failed (HTTP 401): Invalid API key"),
            std::string::npos)
      << refused;
  EXPECT_EQ(std::string(refused.as_string()).find("wrong"), std::string::npos);
}

// The sandbox costs the account while it lives: a requester that hangs up
// or runs out of time during the run still has it killed, at once rather
// than when its lifetime at the service runs out.
TEST_F(E2BRunTest, SandboxIsKilledWhenTheRequesterLeavesDuringTheRun) {
  struct Case {
    const char* name;
    bool hang_up;
  };
  const auto is_kill = [](const fakes::RecordedRequest& r) { return r.method == "DELETE"; };
  for (const Case& c : {Case{"hang-up", true}, Case{"deadline", false}}) {
    SCOPED_TRACE(c.name);
    // The deadline runs from the run's start, before the sandbox is made and
    // the code sent, which a busy machine may take longer than any time set
    // here: a try whose requester ended before its code was executing proves
    // nothing, and is made again with twice the time. Load costs tries,
    // never the outcome.
    bool executing = false;
    for (auto time = std::chrono::milliseconds(3000); !executing && time <= vesk::testing::kHangGuard; time *= 2) {
      // The fake's handler may still be waking up when this try ends: what it
      // touches is its own, not the try's.
      const auto gate = std::make_shared<Gate>();
      fake_.on_execute([gate, hang_up = c.hang_up](const std::string&) {
        gate->reached = true;
        if (hang_up) gate->gone = true;
        gate->wait();
        return fakes::FakeE2B::Run{};
      });
      std::optional<host::runtime::Requester::Clock::time_point> deadline;
      if (!c.hang_up) deadline = host::runtime::Requester::Clock::now() + time;
      auto requester = std::make_shared<host::runtime::Requester>([gate] { return gate->gone.load(); }, deadline);
      const int killed_before = fake_.killed_sandboxes();
      const auto seen = fake_.server().requests();
      const auto kills_before = static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), is_kill));
      std::atomic<bool> ended{false};
      std::thread runner([&] {
        const host::runtime::RequesterScope scope(requester);
        try {
          (void)run({.code = "print(1)", .timeout = 120});
        } catch (const std::exception&) {
          // The time ran out before the code was executing (the creation not
          // awaited): a try that proves nothing, whatever it ended with.
        }
        ended = true;
      });
      // The bounds only keep a broken build from hanging the suite.
      EXPECT_TRUE(testing::comes_true([&] { return gate->reached.load() || ended.load(); }, vesk::testing::kHangGuard));
      executing = gate->reached.load();
      if (executing) {
        EXPECT_TRUE(fake_.server().wait_for_requests(is_kill, kills_before + 1, vesk::testing::kHangGuard))
            << "no DELETE reached the service";
      }
      gate->release();
      runner.join();
      if (executing) {
        // The run ends after its kill was answered.
        EXPECT_EQ(fake_.killed_sandboxes(), killed_before + 1);
      } else {
        // A creation the run stopped waiting for still ends, its sandbox killed.
        EXPECT_TRUE(testing::comes_true([] { return host::runtime::detached_steps_under_way().empty(); },
                                        vesk::testing::kHangGuard));
      }
    }
    EXPECT_TRUE(executing) << "no try's code was executing before its requester ended";
  }
}

// The service may answer a creation after the run stopped waiting for it,
// with a sandbox that costs the account until it ends. The run waits for the
// answer as long as its own time lasts, no shorter limit of the call; when
// that ends first (or its caller hangs up) the caller is told at once, and
// the sandbox answered late is killed.
TEST_F(E2BRunTest, ASandboxCreatedAfterTheRunStoppedWaitingIsKilled) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::seconds time;  // the run's own time
    bool hang_up;
    std::optional<int> status;  // what the caller is told; none: nobody is there to be told
  };
  const Case cases[] = {
      {"the run's time runs out", 2s, false, 504},
      {"the caller of the longest run hangs up", 300s + 150s + 240s, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The run's time runs from its start, before the creation goes out, which
    // a busy machine may take longer than any time set here: a try whose run
    // ended before its creation reached the service proves nothing, and is
    // made again with twice the time. Load costs tries, never the outcome.
    bool creation_held = false;
    auto time = std::chrono::duration_cast<std::chrono::milliseconds>(c.time);
    for (int tries = 0; !creation_held && tries < 8; ++tries, time *= 2) {
      // Holds this try's creation unanswered until released; the fake's
      // handler may still be waking up when the try ends.
      const auto gate = std::make_shared<Gate>();
      const int killed_before = fake_.killed_sandboxes();
      fake_.server().add_gate([gate, first = std::make_shared<std::atomic<bool>>(true)](
                                  const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
        if (r.path == "/v2/sandboxes" && first->exchange(false)) {
          gate->reached = true;
          gate->wait();
        }
        return std::nullopt;
      });
      const auto deadline = host::runtime::Requester::Clock::now() + time;
      auto requester = std::make_shared<host::runtime::Requester>([gate] { return gate->gone.load(); }, deadline);
      std::atomic<bool> done{false};
      std::optional<int> told;
      std::string message;
      std::thread runner([&] {
        const host::runtime::RequesterScope scope(requester);
        try {
          (void)run({.code = "print(1)", .timeout = 300});
        } catch (const std::exception& error) {
          told = host::runtime::status_for(error);
          message = error.what();
        }
        done = true;
      });
      EXPECT_TRUE(testing::comes_true([&] { return gate->reached.load() || done.load(); }, vesk::testing::kHangGuard));
      creation_held = gate->reached.load();
      if (!creation_held) {
        gate->release();
        runner.join();
        EXPECT_TRUE(testing::comes_true([] { return host::runtime::detached_steps_under_way().empty(); },
                                        vesk::testing::kHangGuard));
        continue;
      }
      // Nothing ends the wait for the answer before the run's own time does.
      const auto steps = host::runtime::detached_steps_under_way();
      EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [&](const auto& step) {
        return step.until && step.until.when() >= deadline;
      })) << "the creation is given up before the run's time is over";
      if (c.hang_up) gate->gone = true;
      // Told while the service has still not answered; the bound only keeps a
      // broken build from hanging the suite.
      EXPECT_TRUE(testing::comes_true([&] { return done.load(); }, vesk::testing::kHangGuard))
          << "the caller waits for the service past its own time";
      gate->release();
      EXPECT_TRUE(testing::comes_true([&] { return fake_.killed_sandboxes() == killed_before + 1; },
                                      vesk::testing::kHangGuard))
          << "the sandbox answered late is never killed";
      runner.join();
      if (c.status) {
        EXPECT_EQ(told, c.status) << message;
        EXPECT_NE(message.find("E2B did not answer"), std::string::npos) << message;
      }
    }
    EXPECT_TRUE(creation_held) << "no try's creation reached the service before its run ended";
  }
}

}  // namespace
}  // namespace vesk::code_interpreter::helpers
