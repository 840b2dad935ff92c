#pragma once
// Bodies of the draft routes, and the parts of an e-mail that writing a draft
// and sending mail share.

#include "handler/model.hpp"
#include "record/input_file.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::record {
class RecordType;
}

namespace vesk::google_mail::requests {

using AddressList = std::optional<std::vector<std::string>>;
// Read from a multipart form on HTTP; left out of the MCP tools.
using Attachments = std::optional<std::vector<record::InputFile>>;

struct BaseEmailRequest : handler::BaseRequestModel {
  AddressList mail_cc;
  AddressList mail_bcc;
  std::optional<std::string> mail_from;
  std::optional<std::string> mail_subject;
  std::optional<std::string> mail_body;
  Attachments mail_attachments;

  static const record::RecordType& record_type();
};

struct CreateDraftRequest : BaseEmailRequest {
  AddressList mail_to;

  static const record::RecordType& record_type();
};

struct GetDraftRequest : handler::BaseRequestModel {
  std::string draft_id;
  std::optional<std::string> format = "full";
  std::optional<bool> decode = false;

  static const record::RecordType& record_type();
};

struct ListDraftRequest : handler::BaseRequestModel {
  std::optional<bool> include_spam_trash = false;
  std::optional<std::int64_t> max_results;
  std::optional<std::string> page_token;
  std::optional<std::string> query = "";

  static const record::RecordType& record_type();
};

struct SendDraftRequest : handler::BaseRequestModel {
  std::string draft_id;

  static const record::RecordType& record_type();
};

struct ModifyDraftRequest : BaseEmailRequest {
  std::string draft_id;
  AddressList mail_to;

  static const record::RecordType& record_type();
};

}  // namespace vesk::google_mail::requests
