#pragma once
// The Gmail route groups, registered in this order by the plugin: drafts,
// labels, e-mails, threads, auto-reply, attachments. Every route resolves the
// caller's Gmail credential, builds the service it needs for this call alone,
// and answers what the helper or service answers.

#include "google/route_deps.hpp"

namespace vesk::handler {
class Router;
}
namespace vesk::google_mail::tasks {
struct LabelStatsServices;
}

namespace vesk::google_mail::routes {

void add_draft_routes(handler::Router& router, const google::RouteDeps& deps);
// The label statistics route also uses the cache and the task queue.
void add_label_routes(handler::Router& router, const google::RouteDeps& deps,
                      const tasks::LabelStatsServices& label_stats);
void add_email_routes(handler::Router& router, const google::RouteDeps& deps);
void add_thread_routes(handler::Router& router, const google::RouteDeps& deps);
void add_auto_reply_routes(handler::Router& router, const google::RouteDeps& deps);
// An HTTP download only: no MCP tool.
void add_attachment_routes(handler::Router& router, const google::RouteDeps& deps);

}  // namespace vesk::google_mail::routes
