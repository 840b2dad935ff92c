#pragma once
// A platform user's Google account linked the way the OAuth flow leaves it:
// the selected integration of a connector, holding tokens the fake Google
// issued. Tests that only need a linked account start here, not at the flow.

#include "fakes/fake_google.hpp"
#include "google/credentials/auth_string.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "server/host_services.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vesk::google::testing {

// `scopes`: those of the tokens (none: any API passes). `expiry`: stored with
// the tokens, as the OAuth callback stores the one Google's "expires_in" gave.
inline void link_google_account(server::HostServices& services, fakes::FakeGoogle& google,
                                const std::string& client_id, const std::string& user_id,
                                const std::string& connector, const std::string& email,
                                const std::vector<std::string>& scopes = {},
                                const std::optional<client::TimePoint>& expiry = std::nullopt) {
  host::store::ThirdPartyIntegrationAuth record;
  record.client_id = client_id;
  record.user_id = user_id;
  record.connector = connector;
  record.user_identifier = email;
  record.auth_string = credentials::write_auth_string(google.issue_access_token(email, scopes),
                                               google.issue_refresh_token(email, scopes), expiry);
  record.selected = true;
  (void)services.integrations().create_integration(record);
}

}  // namespace vesk::google::testing
