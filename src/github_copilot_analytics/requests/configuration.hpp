#pragma once
// What a user enters in the Copilot plugin's configuration form.

#include <string>

namespace vesk::record {
class RecordType;
}

namespace vesk::github_copilot_analytics::requests {

// Both fields required texts, empty ones included; nothing is checked against
// GitHub when a configuration is stored. A user holds one integration per
// organisation.
struct GithubCopilotAnalyticsConfig {
  std::string github_token;  // stored as the credential
  std::string organization;  // stored letter for letter as the user identifier

  static const record::RecordType& record_type();
};

}  // namespace vesk::github_copilot_analytics::requests
