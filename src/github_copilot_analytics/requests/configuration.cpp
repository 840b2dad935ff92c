#include "github_copilot_analytics/requests/configuration.hpp"

#include "record/typed_record.hpp"

namespace vesk::github_copilot_analytics::requests {

const record::RecordType& GithubCopilotAnalyticsConfig::record_type() {
  static const auto type =
      record::Record<GithubCopilotAnalyticsConfig>("GithubCopilotAnalyticsConfig")
          .description("Configuration for GitHub Copilot Analytics integration.\n\n"
                       "Attributes:\n"
                       "    github_token: A GitHub token allowed to manage the organization's Copilot seats\n"
                       "    organization: The GitHub organization whose seats are managed")
          .field(&GithubCopilotAnalyticsConfig::github_token, "github_token",
                 {.description = "GitHub Personal Access Token with manage_billing:copilot or read:org scope"})
          .field(&GithubCopilotAnalyticsConfig::organization, "organization",
                 {.description = "GitHub organization name"})
          .build();
  return *type;
}

}  // namespace vesk::github_copilot_analytics::requests
