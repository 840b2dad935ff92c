#pragma once
// Bodies of the thread routes.

#include "handler/model.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::record {
class RecordType;
}

namespace vesk::google_mail::requests {

struct ListThreadsRequest : handler::BaseRequestModel {
  std::optional<bool> include_spam_trash = false;
  std::optional<std::string> label_ids;
  std::optional<std::int64_t> max_results;
  std::optional<std::string> page_token;
  std::optional<std::string> query;

  static const record::RecordType& record_type();
};

struct GetThreadDetailsRequest : handler::BaseRequestModel {
  std::string thread_id;
  std::optional<std::string> format = "full";
  std::optional<std::vector<std::string>> metadata_headers;
  std::optional<bool> decode = false;

  static const record::RecordType& record_type();
};

struct ModifyThreadLabelsRequest : handler::BaseRequestModel {
  std::string thread_id;
  std::optional<std::vector<std::string>> add_labels;
  std::optional<std::vector<std::string>> remove_labels;

  static const record::RecordType& record_type();
};

}  // namespace vesk::google_mail::requests
