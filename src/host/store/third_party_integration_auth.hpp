#pragma once
// One linked account of an outside service: which platform client and user it
// belongs to, which connector (plugin) and which account there, and the
// credential the plugin needs to act for the user.

#include "host/store/clock.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vesk::host::store {

struct ThirdPartyIntegrationAuth {
  std::string id;               // set by the store when the record is created
  std::string client_id;        // platform client (UUID text)
  std::string user_id;          // platform user (UUID text)
  std::string connector;        // the plugin's name, e.g. "github"
  std::string user_identifier;  // the account at the outside service
  // The plugin's credential text (a token, a JSON text, a URL). Stored
  // encrypted; absent when the service handed out no credential.
  std::optional<std::string> auth_string;
  std::vector<std::string> auth_scopes;
  // Whether this is the user's chosen account for the connector; the store
  // keeps at most one selected per (client, user, connector).
  bool selected = false;
  TimePoint created_at{};
  TimePoint updated_at{};

  friend bool operator==(const ThirdPartyIntegrationAuth&, const ThirdPartyIntegrationAuth&) = default;
};

}  // namespace vesk::host::store
