#pragma once
// Body of the vacation responder's write route.

#include "handler/model.hpp"

#include <optional>
#include <string>

namespace vesk::record {
class RecordType;
}

namespace vesk::google_mail::requests {

struct SetAutoReplySettingsRequest : handler::BaseRequestModel {
  std::optional<bool> enable_auto_reply = false;
  std::optional<std::string> response_subject;
  std::optional<std::string> response_body;
  std::optional<std::string> response_body_html;
  std::optional<bool> restrict_to_contacts = false;
  std::optional<bool> restrict_to_domain = false;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;

  static const record::RecordType& record_type();
};

}  // namespace vesk::google_mail::requests
