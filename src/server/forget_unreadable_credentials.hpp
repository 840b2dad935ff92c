#pragma once
// The operator's way out of a lost encryption key: the credentials no key
// opens keep the server from starting, so they are listed, then forgotten on
// confirmation, and their accounts are linked again under the key in force.

#include "host/config_service.hpp"
#include "server/command_line.hpp"
#include "server/plugin_list.hpp"

#include <iosfwd>

namespace vesk::server {

// Lists (one JSON object a line on `out`: connector, client, user and
// identifier, never a secret) the stored credentials that the encryption key
// the server would start with does not open, and a token naming that set;
// confirmed with the token of the set found now, forgets them and lists those
// forgotten. Records of apps that serve without their credential are only
// counted, never listed nor forgotten: the apps configured now (`plugins`
// expanded, which asks their catalogue) are marked so first, so this holds
// before any server of this version started; when the catalogue cannot say
// which apps are configured, nothing is listed or forgotten (status 1). What
// to do next goes to `err`. Runs
// whatever the start-up key check would say, and never makes a key file:
// where there is none yet, no stored credential opens; a key file that is
// there but cannot be read fails (KeyConfigError) before anything is read.
// Answers the exit status.
[[nodiscard]] int forget_unreadable_credentials(const ForgetUnreadableCredentialsCommand& command,
                                                const host::ConfigService& config, const PluginList& plugins,
                                                std::ostream& out, std::ostream& err);

}  // namespace vesk::server
