#include "github/settings.hpp"

#include "host/config_service.hpp"

namespace vesk::github {

GithubSettings GithubSettings::from_config(const host::ConfigService& config) {
  return {config.get_string("GITHUB_API_KEY"), config.get_string("GITHUB_CLIENT_ID"),
          config.get_string("GITHUB_CLIENT_SECRET"), config.get_string("VESK_API_URL")};
}

}  // namespace vesk::github
