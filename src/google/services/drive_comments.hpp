#pragma once
// Drive API v3 comments of a file: one page, or every page as it is asked
// for. The parameter map is by Drive's names ("fileId", "pageSize", ...);
// null entries are dropped and Drive's answer comes back unchanged. Errors
// pass through as GoogleApiError.

#include "google/client/api_client.hpp"
#include "google/services/base.hpp"
#include "json/json.hpp"

namespace vesk::google::services {

class GoogleDriveCommentsService : public google::services::GoogleServiceBase {
 public:
  GoogleDriveCommentsService(const google::credentials::GoogleCredentials& credentials, std::shared_ptr<http::Client> http);

  // One comments.list page ("comments", "nextPageToken" while more remain).
  [[nodiscard]] json::Value list_comments(const json::Object& params) const;
  // The pages of comments.list, each fetched only when it is taken.
  [[nodiscard]] google::client::PageIterator list_comments_iterate(const json::Object& params) const;
};

}  // namespace vesk::google::services
