#include "google_mail/responses/labels.hpp"

#include "record/typed_record.hpp"

namespace vesk::google_mail::responses {
namespace {

record::FieldOptions text(const char* description) { return {.default_value = "", .description = description}; }
record::FieldOptions count(const char* description) { return {.default_value = 0, .description = description}; }

}  // namespace

const record::RecordType& LabelStatsResponse::record_type() {
  using R = LabelStatsResponse;
  static const auto type =
      record::Record<R>("LabelStatsResponse")
          .description("Google Mail Labels Response.")
          .field(&R::id, "id", {.description = "The unique identifier for the label."})
          .field(&R::name, "name", {.description = "The display name of the label."})
          .field(&R::type, "type", {.description = "The type of the label (e.g., system)."})
          .field(&R::label_list_visibility, "label_list_visibility", text("Visibility in the label list."))
          .field(&R::message_list_visibility, "message_list_visibility", text("Visibility in messages list."))
          .field(&R::messages_total, "messages_total", count("Total number of messages with this label."))
          .field(&R::messages_unread, "messages_unread", count("Number of unread messages with this label."))
          .field(&R::messages_read, "messages_read", count("Number of read messages with this label."))
          .field(&R::threads_total, "threads_total", count("Total number of threads with this label."))
          .field(&R::threads_unread, "threads_unread", count("Number of unread threads with this label."))
          .field(&R::threads_read, "threads_read", count("Number of read threads with this label."))
          .field(&R::bg_color, "bg_color", text("Background color of the label."))
          .field(&R::text_color, "text_color", text("Text color of the label."))
          .build();
  return *type;
}

}  // namespace vesk::google_mail::responses
