#include "google_mail/plugin.hpp"

#include "google/routes/user.hpp"
#include "google_mail/constants.hpp"
#include "google_mail/routes/groups.hpp"
#include "google_mail/settings.hpp"
#include "google_mail/tasks/label_stats_task.hpp"
#include "host/queue/queue_settings.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"

namespace vesk::google_mail {
namespace {

tasks::LabelStatsServices label_stats_services(const server::PluginContext& context) {
  const auto& services = context.services;
  return {.cache = services.shared_cache(),
          .encryption = &services.encryption(),
          .queue = services.shared_task_queue(),
          .http = services.shared_http_client(),
          .executor = services.shared_executor(),
          .client = google::credentials::GoogleClientSettings::from_config(services.config()),
          .wait_limit = host::queue::QueueSettings::from_config(services.config()).result_timeout,
          .max_labels = GmailSettings::from_config(services.config()).max_labels};
}

}  // namespace

const std::vector<std::string>& GoogleMailApiPlugin::gmail_scope() {
  static const std::vector<std::string> scope{
      "openid",
      "https://mail.google.com/",
      "https://www.googleapis.com/auth/userinfo.email",
      "https://www.googleapis.com/auth/userinfo.profile",
      "https://www.googleapis.com/auth/gmail.readonly",
      "https://www.googleapis.com/auth/gmail.modify",
      "https://www.googleapis.com/auth/gmail.send",
      "https://www.googleapis.com/auth/gmail.compose",
      "https://www.googleapis.com/auth/gmail.settings.basic",
  };
  return scope;
}

GoogleMailApiPlugin::GoogleMailApiPlugin(const server::PluginContext& context)
    : GoogleApiPlugin(context, {std::string(INTEGRATION_NAME), "0.1.0", "Google Mail API plugin", "//gmail.png"},
                      gmail_scope(), [&context](handler::Router& router, const google::RouteDeps& deps) {
                        const tasks::LabelStatsServices label_stats = label_stats_services(context);
                        tasks::register_label_stats_task(label_stats);
                        routes::add_draft_routes(router, deps);
                        routes::add_label_routes(router, deps, label_stats);
                        routes::add_email_routes(router, deps);
                        routes::add_thread_routes(router, deps);
                        routes::add_auto_reply_routes(router, deps);
                        routes::add_attachment_routes(router, deps);
                        // Last, and for the linked Gmail account: a user who
                        // linked only Gmail gets an answer too.
                        google::routes::add_user_routes(router, deps);
                      }) {}

void add_google_mail_plugin(server::PluginList& plugins) {
  plugins.add(std::string(INTEGRATION_NAME),
              [](const server::PluginContext& context) -> std::shared_ptr<handler::Plugin> {
                return std::make_shared<GoogleMailApiPlugin>(context);
              });
}

}  // namespace vesk::google_mail
