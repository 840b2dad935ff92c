#pragma once
// The statistics of one mailbox label, as one entry of the label statistics
// map. No route declares it; it documents the entries.

#include <cstdint>
#include <string>

namespace vesk::record {
class RecordType;
}

namespace vesk::google_mail::responses {

struct LabelStatsResponse {
  std::string id;
  std::string name;
  std::string type;
  std::string label_list_visibility;
  std::string message_list_visibility;
  std::int64_t messages_total = 0;
  std::int64_t messages_unread = 0;
  std::int64_t messages_read = 0;
  std::int64_t threads_total = 0;
  std::int64_t threads_unread = 0;
  std::int64_t threads_read = 0;
  std::string bg_color;
  std::string text_color;
  static const record::RecordType& record_type();
};

}  // namespace vesk::google_mail::responses
