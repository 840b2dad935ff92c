#pragma once
// Body of the attachment download route.

#include "handler/model.hpp"

#include <string>

namespace vesk::record {
class RecordType;
}

namespace vesk::google_mail::requests {

struct GetAttachmentsRequest : handler::BaseRequestModel {
  std::string message_id;
  std::string attachment_id;

  static const record::RecordType& record_type();
};

}  // namespace vesk::google_mail::requests
