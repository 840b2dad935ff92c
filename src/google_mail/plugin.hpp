#pragma once
// Gmail API plugin: links a user's Google account with the Gmail scopes and
// offers the mailbox as routes and MCP tools: drafts, labels (with queued
// label statistics), messages, threads, the vacation responder and attachment
// downloads, then "/userinfo" of the linked Gmail account.

#include "google/plugin.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vesk::google_mail {

class GoogleMailApiPlugin : public google::GoogleApiPlugin {
 public:
  // Declared for the record; OAuth states are kept under a prefix formed from
  // the plugin's name.
  static constexpr std::string_view CACHE_STATE_PREFIX = "google-mail-cache-state-";

  // openid, full mailbox access, the profile scopes, then Gmail's read,
  // modify, send, compose and basic-settings scopes.
  [[nodiscard]] static const std::vector<std::string>& gmail_scope();

  // Registers the label statistics task on the process's task queue, so
  // servers and workers know it.
  explicit GoogleMailApiPlugin(const server::PluginContext& context);
};

void add_google_mail_plugin(server::PluginList& plugins);

}  // namespace vesk::google_mail
