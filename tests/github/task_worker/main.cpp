// Runs the GitHub tasks from the broker named by VESK_TASK_BROKER_URL, with the
// cache at VESK_REDIS_URL and GitHub moved by VESK_UPSTREAM_REMAP, until
// SIGTERM. VESK_TEST_KEY_PREFIX names the broker namespace of the test.

#include "common/callback.hpp"
#include "github/tasks/tasks.hpp"
#include "host/cache/redis_cache.hpp"
#include "host/config_service.hpp"
#include "host/runtime/executor.hpp"
#include "host/queue/queue_settings.hpp"
#include "host/queue/task_registry.hpp"
#include "host/queue/worker.hpp"
#include "http/curl_client.hpp"
#include "http/upstream_remap.hpp"

#include <csignal>
#include <cstdlib>
#include <iostream>

namespace {
vesk::host::queue::Worker* running = nullptr;
void stop(int) {
  if (running != nullptr) running->request_stop();
}
}  // namespace

int main() {
  using namespace vesk;
  try {
    const host::ConfigService config;
    auto settings = host::queue::QueueSettings::from_config(config);
    if (const char* prefix = std::getenv("VESK_TEST_KEY_PREFIX")) settings.key_prefix = prefix;
    auto cache = std::make_shared<host::RedisCache>(config.get_string("VESK_REDIS_URL"));
    auto http = std::make_shared<http::CurlClient>(http::UpstreamRemap::parse(config.get_string("VESK_UPSTREAM_REMAP")));
    auto executor = std::make_shared<host::runtime::Executor>(4);
    auto webhooks = std::make_shared<common::callback::WebhookSender>(
        *http, *executor, common::callback::WebhookOptions::from_config(config));
    auto registry = std::make_shared<host::queue::TaskRegistry>();
    github::register_github_tasks(*registry, {http, executor, webhooks});
    host::queue::Worker worker(settings, registry, cache, config);
    running = &worker;
    std::signal(SIGTERM, stop);
    std::cout << "worker ready" << std::endl;
    worker.run();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "worker failed: " << e.what() << std::endl;
    return 1;
  }
}
