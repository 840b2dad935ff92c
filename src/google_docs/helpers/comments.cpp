#include "google_docs/helpers/comments.hpp"

#include "google/client/date_time.hpp"
#include "google/client/params.hpp"
#include "google/requests/comments.hpp"
#include "google/services/user_info.hpp"
#include "google_docs/utils/google_json.hpp"
#include "google_docs/utils/mimetype.hpp"
#include "google/services/drive_comments.hpp"
#include "google/services/drive_files.hpp"
#include "host/errors.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk::google_docs::helpers {

using google::client::optional_param;
namespace {

// Counts in first-insertion order. The index keeps each add constant-time:
// a long comment history has as many distinct contributors as it likes.
class OrderedCounter {
 public:
  void add(const std::string& key) {
    const auto [it, inserted] = index_.try_emplace(key, counts_.size());
    if (inserted) {
      counts_.emplace_back(key, 1);
    } else {
      ++counts_[it->second].second;
    }
  }
  [[nodiscard]] json::Array items(std::string_view key_name) const {
    json::Array out;
    for (const auto& [key, count] : counts_) out.emplace_back(json::Object{{key_name, key}, {"count", count}});
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::int64_t>> counts_;
  std::unordered_map<std::string, std::size_t> index_;  // key -> its place in counts_
};

// Distinct values in first-seen order: a fixed order among contributors of one thread.
void add_distinct(std::vector<std::string>& seen, std::string value) {
  if (std::find(seen.begin(), seen.end(), value) == seen.end()) seen.push_back(std::move(value));
}

std::string text_or_empty(const json::Object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(value->as_string());
}

void prevent_from_accessing_not_google_docs_file(const std::string& file_id,
                                                 const google::services::GoogleDriveFileService& file_service) {
  const json::Value file = file_service.get_file({{"fileId", file_id}});
  const auto* object = file.if_object();
  const auto* mime = object != nullptr ? object->if_contains("mimeType") : nullptr;
  if (mime != nullptr && mime->is_string()) {
    for (const auto& supported : GOOGLE_DOCS_SUPPORTED_MIME_TYPES) {
      if (supported == std::string_view(mime->as_string())) return;
    }
  }
  throw host::BadRequestException("Unsupported file type. Only Google Docs files are supported.");
}

std::optional<std::string> get_requester_email(const google::services::GoogleUserInfoService& user_info_service) {
  const json::Value info = user_info_service.get_user_info();
  const auto* object = info.if_object();
  const auto* email = object != nullptr ? object->if_contains("email") : nullptr;
  if (email == nullptr || !email->is_string()) return std::nullopt;
  return std::string(email->as_string());
}

}  // namespace

bool is_mentioned(std::string_view email, std::string_view content) {
  const std::string needle = "@" + std::string(email);
  return content.find(needle) != std::string_view::npos;
}

json::Value list_comment(const google::requests::ListCommentsRequest& request,
                         const google::services::GoogleDriveCommentsService& service) {
  json::Value page = service.list_comments({{"fileId", request.document_id},
                                            {"pageSize", optional_param(request.page_size)},
                                            {"pageToken", optional_param(request.page_token)},
                                            {"includeDeleted", optional_param(request.include_deleted)},
                                            {"startModifiedTime", optional_param(request.start_modified_time)},
                                            {"fields", "*"}});
  const auto end = google::requests::validate_date_format(request.end_modified_time);
  auto* object = page.if_object();
  auto* comments = object != nullptr ? object->if_contains("comments") : nullptr;
  if (!end || comments == nullptr || !comments->is_array()) return page;
  json::Array kept;
  for (auto& comment : comments->as_array()) {
    const auto* fields = comment.if_object();
    const auto* modified = fields != nullptr ? fields->if_contains("modifiedTime") : nullptr;
    if (modified != nullptr && modified->is_string()) {
      try {
        if (google::client::parse_iso8601(modified->as_string()).utc() > end->utc()) continue;
      } catch (const google::client::DateTimeFormatError&) {
        // A stamp we cannot read is not judged: the comment stays.
      }
    }
    kept.push_back(std::move(comment));
  }
  *comments = std::move(kept);
  return page;
}

json::Value summarize_comment(const google::requests::SummarizeCommentsRequest& request,
                              const google::services::GoogleDriveCommentsService& comment_service,
                              const google::services::GoogleDriveFileService& file_service,
                              const google::services::GoogleUserInfoService& user_info_service) {
  prevent_from_accessing_not_google_docs_file(request.document_id, file_service);
  // Without an address nobody can be mentioned.
  const std::optional<std::string> requester_email = get_requester_email(user_info_service);
  const auto mentions = [&](const json::Object& entry) {
    return requester_email && is_mentioned(*requester_email, text_or_empty(entry, "content"));
  };

  std::int64_t resolved_all = 0, unresolved_all = 0, resolved_mine = 0, unresolved_mine = 0;
  OrderedCounter by_email, by_name;
  auto pages =
      comment_service.list_comments_iterate({{"fileId", request.document_id}, {"pageSize", 100}, {"fields", "*"}});
  while (auto page = pages.next()) {
    for (const auto& item : array_or_empty(as_object(*page, "comments page"), "comments")) {
      const json::Object& comment = as_object(item, "comments");
      std::vector<std::string> emails, names;
      const auto* resolved_value = comment.if_contains("resolved");
      const bool resolved = resolved_value != nullptr && resolved_value->is_bool() && resolved_value->as_bool();
      ++(resolved ? resolved_all : unresolved_all);
      bool mentioned = mentions(comment);
      const auto add_author = [&](const json::Object& entry) {
        const json::Object& author = required_object(entry, "author");
        const auto* email = author.if_contains("emailAddress");
        add_distinct(emails, email != nullptr && email->is_string() ? std::string(email->as_string()) : "Hidden");
        add_distinct(names, required_string(author, "displayName"));
      };
      add_author(comment);
      for (const auto& reply_value : array_or_empty(comment, "replies")) {
        const json::Object& reply = as_object(reply_value, "replies");
        add_author(reply);
        if (!mentioned) mentioned = mentions(reply);
      }
      for (const auto& email : emails) by_email.add(email);
      for (const auto& name : names) by_name.add(name);
      if (mentioned) ++(resolved ? resolved_mine : unresolved_mine);
    }
  }
  return json::Object{
      {"all_comments", json::Object{{"resolved", resolved_all}, {"unresolved", unresolved_all}}},
      {"for_you_comments", json::Object{{"resolved", resolved_mine}, {"unresolved", unresolved_mine}}},
      {"summarized_contributors",
       json::Object{{"by_email", by_email.items("email")}, {"by_name", by_name.items("name")}}},
  };
}

}  // namespace vesk::google_docs::helpers
