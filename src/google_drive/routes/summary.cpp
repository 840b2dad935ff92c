#include "google_drive/routes/summary.hpp"

#include "common/callback.hpp"
#include "common/webhook_target.hpp"
#include "google/credentials/auth.hpp"
#include "google/services/user_info.hpp"
#include "google_drive/tasks/summary_launch.hpp"
#include "google_drive/tasks/summary_tasks.hpp"
#include "handler/decorators.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "host/queue/queue_settings.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"
#include "server/host_services.hpp"

namespace vesk::google_drive::routes {
namespace {

using handler::ExposedDefaultHeaders;
using handler::param;

constexpr const char* kWaitingDoc =
    "Wait for a summary that has to be counted first, instead of answering {\"is_processing\": true}.";
constexpr const char* kCallbackUrlsDoc = "Absolute http(s) URLs that receive the summary as a JSON POST.";

void check_callback_urls(const std::optional<std::vector<std::string>>& urls) {
  if (!urls) return;
  for (const auto& url : *urls) {
    if (!common::is_absolute_http_url(url)) throw record::ValueError("callback_urls must be absolute http(s) URLs");
  }
}

std::vector<std::string> urls_of(const std::optional<std::vector<std::string>>& urls) {
  return urls.value_or(std::vector<std::string>{});
}

// The e-mail address of the Google account behind `credentials`: the
// summaries are kept per account.
std::string account_email(const google::credentials::GoogleCredentials& credentials, const google::RouteDeps& deps) {
  return google::services::GoogleUserInfoService(credentials, deps.http).get_user_email();
}

}  // namespace

const record::RecordType& SummarizeFilesByTypeRequest::record_type() {
  using R = SummarizeFilesByTypeRequest;
  static const auto type = record::Record<R>("SummarizeFilesByTypeRequest")
                               .description("Summarize files by type request model.")
                               .base<handler::BaseRequestModel>()
                               .field(&R::waiting, "waiting", {.default_value = false, .description = kWaitingDoc})
                               .field(&R::callback_urls, "callback_urls",
                                      {.default_value = nullptr, .description = kCallbackUrlsDoc,
                                       .max_length = common::callback::kMaxCallbackUrls})
                               .check([](const R& request) { check_callback_urls(request.callback_urls); })
                               .build();
  return *type;
}

const record::RecordType& SummarizeFolderFilesByTypeRequest::record_type() {
  using R = SummarizeFolderFilesByTypeRequest;
  static const auto type =
      record::Record<R>("SummarizeFolderFilesByTypeRequest")
          .description("Summarize folder files by type request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::folder_id, "folder_id", {.description = "The Drive folder whose tree is counted.", .min_length = 1})
          .field(&R::waiting, "waiting",
                 {.default_value = false, .description = std::string(kWaitingDoc) + " Ignored with callback_urls."})
          .field(&R::callback_urls, "callback_urls", {.default_value = nullptr, .description = kCallbackUrlsDoc,
                                       .max_length = common::callback::kMaxCallbackUrls})
          .check([](const R& request) { check_callback_urls(request.callback_urls); })
          .build();
  return *type;
}

void add_summary_routes(handler::Router& router, const google::RouteDeps& deps,
                        const server::HostServices& services) {
  const host::ConfigService& config = services.config();
  auto summary_services = std::make_shared<const tasks::SummaryServices>(tasks::SummaryServices{
      .encryption = services.encryption(),
      .http = deps.http,
      .settings = deps.settings,
      .executor = services.executor(),
      .webhooks = std::make_shared<const common::callback::WebhookSender>(
          services.http_client(), services.executor(), common::callback::WebhookOptions::from_config(config)),
  });
  tasks::register_summary_tasks(services.task_queue().registry(), summary_services);
  const auto queue_settings = host::queue::QueueSettings::from_config(config);
  const auto launcher = std::make_shared<const tasks::SummaryLauncher>(services.task_queue(), services.cache(),
                                                                       summary_services, queue_settings.result_timeout);

  const handler::ParamDecl params[]{param(handler::kRequestParam), param(handler::kHttpHeadersParam)};
  (void)router.post("/summarize_total_files_by_type")(handler::task_time_when_waiting(handler::make_route(
      "summarize_total_files_by_type",
      "Count the files in your Google Drive per type: all of them, those in My Drive and those shared with you.",
      [deps, launcher, summary_services](const SummarizeFilesByTypeRequest& request,
                                         const ExposedDefaultHeaders& http_headers) {
        summary_services->webhooks->check_callback_urls(urls_of(request.callback_urls));
        const auto credentials = deps.credentials_for(http_headers);
        return launcher->summarize_all_files(*credentials, account_email(*credentials, deps), request.waiting,
                                             urls_of(request.callback_urls));
      },
      params, record::Type::any())));
  (void)router.post("/summarize_folder_total_files_by_type")(handler::task_time_when_waiting(handler::make_route(
      "summarize_folder_total_files_by_type",
      "Count the files per type in a Google Drive folder and every folder below it.",
      [deps, launcher, summary_services](const SummarizeFolderFilesByTypeRequest& request,
                                         const ExposedDefaultHeaders& http_headers) {
        summary_services->webhooks->check_callback_urls(urls_of(request.callback_urls));
        const auto credentials = deps.credentials_for(http_headers);
        return launcher->summarize_folder(*credentials, account_email(*credentials, deps), request.folder_id,
                                          request.waiting, urls_of(request.callback_urls));
      },
      params, record::Type::any())));
}

}  // namespace vesk::google_drive::routes
