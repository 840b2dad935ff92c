#pragma once
// What a process knows of the connectors whose plugins never present a stored
// credential (a remote catalogue's apps): the store's key checks pass their
// records by (SqlIntegrationService::set_credential_unused_connectors).

#include <set>
#include <string>

namespace vesk::server {

struct CredentialUnused {
  // The connectors this process serves that never present a credential.
  std::set<std::string> connectors;
  // Whether they are all there are. Not when a source could not list its
  // plugins, or is not set up in this process: other processes may serve
  // such connectors this one knows nothing of, so the marks they set stay.
  bool complete = false;
};

}  // namespace vesk::server
