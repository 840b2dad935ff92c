#include "google/services/drive_comments.hpp"

namespace vesk::google::services {
namespace {

constexpr google::client::ApiMethod kCommentsList{"GET", "files/{fileId}/comments"};

}  // namespace

GoogleDriveCommentsService::GoogleDriveCommentsService(const google::credentials::GoogleCredentials& credentials,
                                                       std::shared_ptr<http::Client> http)
    : GoogleServiceBase(credentials, std::move(http), "drive", "v3") {}

json::Value GoogleDriveCommentsService::list_comments(const json::Object& params) const {
  return service().request(kCommentsList, filter_none_params(params)).execute();
}

google::client::PageIterator GoogleDriveCommentsService::list_comments_iterate(const json::Object& params) const {
  return google::client::PageIterator(service(), service().request(kCommentsList, filter_none_params(params)));
}

}  // namespace vesk::google::services
