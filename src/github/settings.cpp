#include "github/settings.hpp"

#include "host/config_service.hpp"

#include <atomic>

namespace vesk::github {
namespace {

std::size_t positive(const host::ConfigService& config, const std::string& name, std::size_t fallback) {
  return static_cast<std::size_t>(host::positive_setting(config, name, static_cast<long>(fallback)));
}

// Written as the plugin is built (and by tests), read by requests on every
// carrier: each cap is read on its own, so no lock is needed.
std::atomic<std::size_t> g_max_repositories{GithubRequestCaps{}.max_repositories};
std::atomic<std::size_t> g_max_logins{GithubRequestCaps{}.max_logins};

}  // namespace

GithubSettings GithubSettings::from_config(const host::ConfigService& config) {
  GithubSettings settings{config.get_string("GITHUB_API_KEY"), config.get_string("GITHUB_CLIENT_ID"),
                          config.get_string("GITHUB_CLIENT_SECRET"), config.get_string("VESK_API_URL"), {}};
  settings.caps.max_repositories =
      positive(config, "VESK_MAX_REPOSITORIES_PER_REQUEST", settings.caps.max_repositories);
  settings.caps.max_logins = positive(config, "VESK_MAX_LOGINS_PER_REQUEST", settings.caps.max_logins);
  return settings;
}

GithubRequestCaps request_caps() {
  return {.max_repositories = g_max_repositories.load(std::memory_order_relaxed),
          .max_logins = g_max_logins.load(std::memory_order_relaxed)};
}

void set_request_caps(const GithubRequestCaps& caps) {
  g_max_repositories.store(caps.max_repositories, std::memory_order_relaxed);
  g_max_logins.store(caps.max_logins, std::memory_order_relaxed);
}

}  // namespace vesk::github
