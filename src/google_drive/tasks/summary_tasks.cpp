#include "google_drive/tasks/summary_tasks.hpp"

#include "common/callback.hpp"
#include "google/credentials/auth.hpp"
#include "google/credentials/task_handoff.hpp"
#include "google_drive/tasks/callback_url_list.hpp"
#include "google_drive/tasks/drive_summaries.hpp"
#include "google_drive/tasks/run_marker.hpp"
#include "host/cache/cache_service.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/queue/task.hpp"
#include "host/queue/task_registry.hpp"
#include "host/runtime/detached_step.hpp"

#include <exception>
#include <vector>

namespace vesk::google_drive::tasks {
namespace {

std::string text_argument(const json::Array& args, std::size_t index) {
  if (index >= args.size() || !args[index].is_string()) {
    throw std::invalid_argument("argument " + std::to_string(index) + " must be a text");
  }
  return std::string(args[index].as_string());
}

std::string run_id_of(const json::Object& kwargs) {
  const auto* value = kwargs.if_contains("run_id");
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

std::vector<std::string> urls_of(const json::Value* value) {
  return value == nullptr ? std::vector<std::string>{} : common::callback::parse_callback_urls(*value);
}

std::unique_ptr<google::credentials::GoogleCredentials> redeem_credentials(host::CacheService& cache,
                                                                    const SummaryServices& services,
                                                                    const std::string& email,
                                                                    const std::string& run_id) {
  auto credentials = google::credentials::take_task_credentials(cache, services.encryption, get_auth_cache_key(email, run_id),
                                                         services.settings.client, services.settings.service_account);
  if (!credentials) {
    throw host::VeskException("The Google credential handed to this summary has expired or was used already", 500);
  }
  return credentials;
}

// A counting error as callers see it: a VeskException keeps its message and
// status; anything else (a cache failure, say) is logged with its detail and
// becomes a generic 500.
std::exception_ptr visible_error(const std::exception_ptr& error, const std::shared_ptr<spdlog::logger>& log) {
  try {
    std::rethrow_exception(error);
  } catch (const host::VeskException&) {
    return error;
  } catch (const std::exception& unexpected) {
    log->error("Summary failed: {}", unexpected.what());
  }
  return std::make_exception_ptr(host::VeskException("Counting the files failed", 500));
}

std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

json::Value summarize_all_files(const SummaryServices& services, host::queue::TaskContext& context,
                                const json::Array& args, const json::Object& kwargs) {
  static const auto log = host::logger("google_drive.tasks.summarize_all_files");
  const std::string email = text_argument(args, 0);
  const std::string run_id = run_id_of(kwargs);
  const auto callback_urls = urls_of(kwargs.if_contains("callback_urls"));
  host::CacheService& cache = context.cache();
  log->info("Start processing all files for email: {}", email);
  json::Object summary;
  try {
    const auto credentials = redeem_credentials(cache, services, email, run_id);
    summary = process_all_files_summary(email, cache,
                                        {*credentials, services.http, services.executor});
  } catch (const std::exception& e) {
    log->info("Error processing all files summary for email {}: {}", email, e.what());
    const auto error = visible_error(std::current_exception(), log);
    if (!callback_urls.empty()) {
      services.webhooks->post_callbacks(url_list(callback_urls), json::Object{{"error", message_of(error)}});
    }
    std::rethrow_exception(error);
  }
  log->info("Finish processing all files for email: {}", email);
  if (!callback_urls.empty()) services.webhooks->post_callbacks(url_list(callback_urls), summary);
  return summary;
}

json::Value summarize_folder_files(const SummaryServices& services, host::queue::TaskContext& context,
                                   const json::Array& args, const json::Object& kwargs) {
  static const auto log = host::logger("google_drive.tasks.summarize_folder_files");
  const std::string folder_id = text_argument(args, 0);
  const std::string email = text_argument(args, 1);
  auto callback_urls = urls_of(args.size() > 2 ? &args[2] : nullptr);
  const std::string run_id = run_id_of(kwargs);
  host::CacheService& cache = context.cache();
  RunMarker marker(cache, get_folder_run_marker_key(email, folder_id), kFolderRunMarkerLifetime);
  // Ends this run's mark and gathers the callers who joined it. A cache
  // failure here leaves the mark to lapse with its lifetime: the count itself
  // is done (or failed) either way.
  const auto finish = [&] {
    // Also after the requester left: those who joined the run wait for
    // its callbacks, and the mark would hold off every later run.
    host::runtime::try_detached("ending a folder summary's running mark", [&] {
      if (const auto joined = marker.finish(run_id)) add_urls(callback_urls, *joined);
    });
  };
  log->info("Start processing folder files ID: {}", folder_id);
  json::Object summary;
  try {
    const auto credentials = redeem_credentials(cache, services, email, run_id);
    summary = process_folder_summary(email, folder_id, cache,
                                     {*credentials, services.http, services.executor});
  } catch (const std::exception& e) {
    log->info("Error processing folder summary on folder ID {} and email {}: {}", folder_id, email, e.what());
    const auto error = visible_error(std::current_exception(), log);
    finish();
    if (!callback_urls.empty()) {
      services.webhooks->post_callbacks(url_list(callback_urls),
                                        json::Object{{"folder_id", folder_id}, {"error", message_of(error)}});
    }
    std::rethrow_exception(error);
  }
  log->info("Finish processing folder files ID: {}", folder_id);
  json::Object result{{"folder_id", folder_id}, {"summary", std::move(summary)}};
  finish();
  if (!callback_urls.empty()) {
    log->info("Sending folder summary for folder ID: {}", folder_id);
    services.webhooks->post_callbacks(url_list(callback_urls), result);
  }
  return result;
}

}  // namespace

std::string get_auth_cache_key(std::string_view email, std::string_view run_id) {
  std::string key(GOOGLE_AUTH_CACHE_KEY_FORMAT.substr(0, GOOGLE_AUTH_CACHE_KEY_FORMAT.find("{}")));
  key += email;
  key += ':';
  key += run_id;
  return key;
}

std::string get_folder_run_marker_key(std::string_view email, std::string_view folder_id) {
  return host::CacheService::build_key({"google_drive", "summarize_folder_in_progress", email, folder_id});
}

void register_summary_tasks(host::queue::TaskRegistry& registry, std::shared_ptr<const SummaryServices> services) {
  registry.add(
      std::string(SUMMARIZE_ALL_FILES_TASK),
      [services](host::queue::TaskContext& context, const json::Array& args, const json::Object& kwargs) {
        return summarize_all_files(*services, context, args, kwargs);
      },
      {.max_retries = GOOGLE_DRIVE_SUMMARIZE_ALL_FILES_TASK_MAX_RETRY});
  registry.add(
      std::string(SUMMARIZE_FOLDER_FILES_TASK),
      [services](host::queue::TaskContext& context, const json::Array& args, const json::Object& kwargs) {
        return summarize_folder_files(*services, context, args, kwargs);
      },
      {.max_retries = GOOGLE_DRIVE_SUMMARIZE_FOLDER_TASK_MAX_RETRY});
}

}  // namespace vesk::google_drive::tasks
