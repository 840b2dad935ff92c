#pragma once
// A document's comments: one page of them, and the statistics of all of
// them from the caller's point of view.

#include "json/json.hpp"

#include <string_view>

namespace vesk::google::requests {
struct ListCommentsRequest;
struct SummarizeCommentsRequest;
}  // namespace vesk::google::requests
namespace vesk::google::services {
class GoogleUserInfoService;
class GoogleDriveCommentsService;
class GoogleDriveFileService;
}  // namespace vesk::google::services

namespace vesk::google_docs::helpers {

// One comments.list page with every field. Drive's comments.list knows no
// upper time bound, so `end_modified_time` is applied here: comments modified
// after it are left out of the page (its cursor stays Drive's).
[[nodiscard]] json::Value list_comment(const google::requests::ListCommentsRequest& request,
                                       const google::services::GoogleDriveCommentsService& service);

// Whether "@" + `email` occurs in `content` (plain, case-sensitive).
[[nodiscard]] bool is_mentioned(std::string_view email, std::string_view content);

// {"all_comments", "for_you_comments", "summarized_contributors"} over every
// comment thread of a Docs or DOCX file; 400 "Unsupported file type. Only
// Google Docs files are supported." for any other file, before comments are read.
[[nodiscard]] json::Value summarize_comment(const google::requests::SummarizeCommentsRequest& request,
                                            const google::services::GoogleDriveCommentsService& comment_service,
                                            const google::services::GoogleDriveFileService& file_service,
                                            const google::services::GoogleUserInfoService& user_info_service);

}  // namespace vesk::google_docs::helpers
