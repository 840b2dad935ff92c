#pragma once
// The body of an attachment as Gmail answers it.

#include <cstdint>
#include <string>

namespace vesk::record {
class RecordType;
}

namespace vesk::google_mail::responses {

// An attachment's body as Gmail answers it. No route declares it: the
// download route answers the decoded bytes.
struct Attachments {
  std::int64_t size = 0;
  std::string data;
  static const record::RecordType& record_type();
};

}  // namespace vesk::google_mail::responses
