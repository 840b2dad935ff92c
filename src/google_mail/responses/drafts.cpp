#include "google_mail/responses/drafts.hpp"

#include "record/typed_record.hpp"

namespace vesk::google_mail::responses {

const record::RecordType& DraftResponse::record_type() {
  using R = DraftResponse;
  static const auto type =
      record::Record<R>("DraftResponse")
          .description("Google Mail create_draft Response.")
          .field(&R::id, "id", {.description = "The ID of the draft."})
          .field(&R::message, "message", {.description = "The message object containing details of the draft."})
          .build();
  return *type;
}

const record::RecordType& ListDraftResponse::record_type() {
  using R = ListDraftResponse;
  static const auto type =
      record::Record<R>("ListDraftResponse")
          .description("Google Mail list_drafts Response.")
          .field(&R::drafts, "drafts", {.default_value = json::Array{}, .description = "List of drafts."})
          .build();
  return *type;
}

const record::RecordType& SendDraftResponse::record_type() {
  using R = SendDraftResponse;
  static const auto type =
      record::Record<R>("SendDraftResponse")
          .description("Google Mail send_draft Response.")
          .field(&R::id, "id", {.description = "The ID of the message."})
          .field(&R::thread_id, "thread_id", {.description = "The ID of the thread the message belongs to."})
          .field(&R::label_ids, "label_ids",
                 {.default_value = json::Array{}, .description = "List of labels applied to the message."})
          .build();
  return *type;
}

const record::RecordType& GetDraftResponse::record_type() {
  using R = GetDraftResponse;
  static const auto type = record::Record<R>("GetDraftResponse")
                               .description("Google Mail get_draft Response.")
                               .field(&R::id, "id", {.description = "The ID of the draft."})
                               .field(&R::message, "message", {.description = "Details of the draft."})
                               .build();
  return *type;
}

const record::RecordType& ModifyDraftResponse::record_type() {
  using R = ModifyDraftResponse;
  static const auto type =
      record::Record<R>("ModifyDraftResponse")
          .description("Google Mail modify_draft Response.")
          .field(&R::id, "id", {.description = "The ID of the draft."})
          .field(&R::message, "message",
                 {.description = "The message object containing details of the modified draft."})
          .build();
  return *type;
}

}  // namespace vesk::google_mail::responses
