#pragma once
// The type-summary routes: how many files of each category (documents,
// spreadsheets, presentations, forms and templates, others) the caller has in
// the whole Drive or in one folder tree, counted by a queued task.

#include "google/route_deps.hpp"
#include "handler/model.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vesk::handler {
class Router;
}
namespace vesk::record {
class RecordType;
}
namespace vesk::server {
class HostServices;
}

namespace vesk::google_drive::routes {

struct SummarizeFilesByTypeRequest : handler::BaseRequestModel {
  bool waiting = false;
  std::optional<std::vector<std::string>> callback_urls;

  static const record::RecordType& record_type();
};

struct SummarizeFolderFilesByTypeRequest : handler::BaseRequestModel {
  std::string folder_id;
  bool waiting = false;
  std::optional<std::vector<std::string>> callback_urls;

  static const record::RecordType& record_type();
};

// Registers POST "/summarize_total_files_by_type" and
// "/summarize_folder_total_files_by_type", and declares the two summary
// tasks on the host's task queue (workers build the plugin too, so they know
// them). `services` must outlive the routes.
void add_summary_routes(handler::Router& router, const google::RouteDeps& deps,
                        const server::HostServices& services);

}  // namespace vesk::google_drive::routes
