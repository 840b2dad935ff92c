#pragma once
// Answer records of the message routes. They document the answers; no answer
// is built from or checked against them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::record {
class RecordType;
}

namespace vesk::google_mail::responses {

struct SimpleEmailResponse {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;
  static const record::RecordType& record_type();
};

struct Header {
  std::string name;
  std::string value;
  static const record::RecordType& record_type();
};

struct Body {
  std::int64_t size = 0;
  std::optional<std::string> data;
  std::optional<std::string> attachment_id;
  static const record::RecordType& record_type();
};

struct Part {
  std::string part_id;
  std::string mime_type;
  std::optional<std::string> filename;
  std::vector<Header> headers;
  Body body;
  static const record::RecordType& record_type();
};

struct Payload {
  std::string part_id;
  std::string mime_type;
  std::optional<std::string> filename;
  std::vector<Header> headers;
  Body body;
  std::vector<Part> parts;
  static const record::RecordType& record_type();
};

struct Emails {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;
  std::string snippet;
  Payload payload;
  std::int64_t size_estimate = 0;
  std::string history_id;
  std::string internal_date;
  static const record::RecordType& record_type();
};

struct ListEmailsResponse {
  std::vector<SimpleEmailResponse> messages;
  std::optional<std::string> next_page_token;
  std::int64_t result_size_estimate = 0;
  static const record::RecordType& record_type();
};

struct GetEmailResponse {
  std::string id;
  Emails message;
  static const record::RecordType& record_type();
};

struct ModifyEmailResponse {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;
  std::string snippet;
  std::int64_t size_estimate = 0;
  std::string history_id;
  std::string internal_date;
  static const record::RecordType& record_type();
};

struct DeleteEmailResponse {
  std::string message;
  std::string email_id;
  static const record::RecordType& record_type();
};

struct TrashEmailResponse {
  std::string message;
  std::string email_id;
  static const record::RecordType& record_type();
};

}  // namespace vesk::google_mail::responses
