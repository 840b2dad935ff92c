#include "google_mail/tasks/label_stats_task.hpp"

#include "common/cache.hpp"
#include "google/client/rate_limit.hpp"
#include "google/credentials/task_handoff.hpp"
#include "google_mail/constants.hpp"
#include "google_mail/helpers/errors.hpp"
#include "google_mail/services/labels.hpp"
#include "host/cache/cache_service.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fan_out.hpp"
#include "host/runtime/work_limits.hpp"
#include "host/queue/task_queue.hpp"

#include <exception>
#include <stdexcept>
#include <vector>

namespace vesk::google_mail::tasks {
namespace {

std::string with_email(std::string_view format, std::string_view email) {
  std::string key(format);
  const auto at = key.find("{}");
  key.replace(at, 2, email);
  return key;
}

const json::Value* member(const json::Value& value, std::string_view name) {
  const auto* object = value.if_object();
  return object != nullptr ? object->if_contains(name) : nullptr;
}

json::Value text_or_empty(const json::Value& value, std::string_view name) {
  const auto* found = member(value, name);
  return found != nullptr && !found->is_null() ? *found : json::Value("");
}

std::int64_t count_of(const json::Value& value, std::string_view name) {
  const auto* found = member(value, name);
  if (found == nullptr) return 0;
  if (found->is_int64()) return found->as_int64();
  if (found->is_uint64()) return static_cast<std::int64_t>(found->as_uint64());
  return 0;
}

json::Value read_labels(const services::GoogleMailLabelsService& service, host::runtime::Executor& executor,
                        const std::string& email, std::size_t max_labels) {
  const json::Value list = service.list_labels();
  std::vector<json::Value> ids;
  if (const auto* labels = member(list, "labels"); labels != nullptr && labels->is_array()) {
    for (const auto& label : labels->as_array()) ids.push_back(text_or_empty(label, "id"));
  }
  // Statistics of some of the labels would pass for the mailbox's.
  host::runtime::check_cap("labels", ids.size(), max_labels, "VESK_MAX_LABELS_PER_REQUEST");
  // Each label is one request; their waits overlap instead of adding up, as
  // far as Gmail's limit of concurrent requests per mailbox allows: every
  // run on one mailbox shares one bound.
  const std::vector<json::Value> details = host::runtime::fan_out(
      executor, ids,
      [&service](const json::Value& id) {
        return service.get_label_details(std::string(id.is_string() ? id.as_string() : ""));
      },
      {.credential = "gmail:" + email, .retry_after = google::client::google_retry_after});
  json::Object stats;
  for (std::size_t i = 0; i < ids.size(); ++i) stats[std::to_string(i)] = label_stats_entry(ids[i], details[i]);
  return stats;
}

}  // namespace

std::string get_label_stats_cache_key(std::string_view email) { return with_email(GMAIL_LABEL_STATS_CACHE_KEY, email); }
std::string get_label_stats_auth_key(std::string_view email) {
  return with_email(GMAIL_LABEL_STATS_AUTH_KEY_FORMAT, email);
}
std::string get_label_stats_running_key(std::string_view email) {
  return with_email(kLabelStatsRunningKeyFormat, email);
}

json::Object label_stats_entry(const json::Value& list_id, const json::Value& details) {
  const json::Value no_color = json::Object{};
  const auto* color = member(details, "color");
  const json::Value& colors = color != nullptr && color->is_object() ? *color : no_color;
  const std::int64_t messages_total = count_of(details, "messagesTotal");
  const std::int64_t messages_unread = count_of(details, "messagesUnread");
  const std::int64_t threads_total = count_of(details, "threadsTotal");
  const std::int64_t threads_unread = count_of(details, "threadsUnread");
  return {{"id", list_id.is_null() ? json::Value("") : list_id},
          {"name", text_or_empty(details, "name")},
          {"type", text_or_empty(details, "type")},
          {"label_list_visibility", text_or_empty(details, "labelListVisibility")},
          {"message_list_visibility", text_or_empty(details, "messageListVisibility")},
          {"messages_total", messages_total},
          {"messages_unread", messages_unread},
          {"messages_read", messages_total - messages_unread},
          {"threads_total", threads_total},
          {"threads_unread", threads_unread},
          {"threads_read", threads_total - threads_unread},
          {"bg_color", text_or_empty(colors, "backgroundColor")},
          {"text_color", text_or_empty(colors, "textColor")}};
}

json::Value compute_label_stats(const LabelStatsServices& services, const std::string& email) {
  auto& cache = *services.cache;
  try {
    const auto credentials = google::credentials::take_task_credentials(cache, *services.encryption,
                                                                 get_label_stats_auth_key(email), services.client,
                                                                 nullptr);
    if (!credentials) throw std::runtime_error("no credential was waiting for the computation (it expired)");
    const services::GoogleMailLabelsService service(*credentials, services.http);
    json::Value stats = read_labels(service, *services.executor, email, services.max_labels);
    cache.set(get_label_stats_cache_key(email), common::serialize_cache_data(stats), kLabelStatsTtl);
    (void)cache.remove(get_label_stats_running_key(email));
    return stats;
  } catch (const std::exception& error) {
    host::logger("google_mail")->info("[Label Stats Task] Failed to compute label stats: {}", error.what());
    // Also after the requester left: the mark would turn every later
    // request away until it lapses (as it does if this fails).
    host::runtime::try_detached("clearing the label statistics' running mark",
                                [&] { (void)cache.remove(get_label_stats_running_key(email)); });
    throw helpers::GmailValueError(std::string("Failed to compute label stats: ") + error.what(),
                                  web::status_for(error));
  }
}

void register_label_stats_task(const LabelStatsServices& services) {
  // The registry belongs to the queue: the task must not hold the queue too.
  LabelStatsServices run = services;
  run.queue = nullptr;
  services.queue->registry().add(
      std::string(kLabelStatsTaskName),
      [services = std::move(run)](host::queue::TaskContext&, const json::Array& args, const json::Object&) -> json::Value {
        if (args.size() != 1 || !args[0].is_string()) {
          throw host::BadRequestException("the label statistics task takes one e-mail address");
        }
        return compute_label_stats(services, std::string(args[0].as_string()));
      },
      {.max_retries = 0});
}

}  // namespace vesk::google_mail::tasks
