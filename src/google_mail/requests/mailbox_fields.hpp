#pragma once
// Members that the e-mail and thread requests have in common; the records
// declare them through mailbox_records.hpp.

#include "handler/model.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::google_mail::requests {

// Listing messages or threads.
struct MailboxListRequest : handler::BaseRequestModel {
  std::optional<bool> include_spam_trash = false;
  std::optional<std::string> label_ids;
  std::optional<std::int64_t> max_results;
  std::optional<std::string> page_token;
  std::optional<std::string> query;
};

// Reading one message or thread.
struct MailboxDetailsRequest : handler::BaseRequestModel {
  std::optional<std::string> format = "full";
  std::optional<std::vector<std::string>> metadata_headers;
  std::optional<bool> decode = false;
};

// Relabelling one message or thread.
struct MailboxLabelChangeRequest : handler::BaseRequestModel {
  std::optional<std::vector<std::string>> add_labels;
  std::optional<std::vector<std::string>> remove_labels;
};

}  // namespace vesk::google_mail::requests
