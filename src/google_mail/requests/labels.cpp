#include "google_mail/requests/labels.hpp"

#include "google_mail/requests/formats.hpp"
#include "record/typed_record.hpp"

#include <string>

namespace vesk::google_mail::requests {
namespace {

// Gmail's label colour palette, which the colour descriptions list.
constexpr const char* COLOR_DESCRIPTION =
    "Should be a hex color code (including the #). Use one of the predefined color values from these values: #000000, #434343, #666666, #999999, #cccccc, #efefef, #f3f3f3, #ffffff, #fb4c2f, #ffad47, #fad165, #16a766, #43d692, #4a86e8, #a479e2, #f691b3, #f6c5be, #ffe6c7, #fef1d1, #b9e4d0, #c6f3de, #c9daf8, #e4d7f5, #fcdee8, #efa093, #ffd6a2, #fce8b3, #89d3b2, #a0eac9, #a4c2f4, #d0bcf1, #fbc8d9, #e66550, #ffbc6b, #fcda83, #44b984, #68dfa9, #6d9eeb, #b694e8, #f7a7c0, #cc3a21, #eaa041, #f2c960, #149e60, #3dc789, #3c78d8, #8e63ce, #e07798, #ac2b16, #cf8933, #d5ae49, #0b804b, #2a9c68, #285bac, #653e9b, #b65775, #822111, #a46a21, #aa8831, #076239, #1a764d, #1c4587, #41236d, #83334c #464646, #e7e7e7, #0d3472, #b6cff5, #0d3b44, #98d7e4, #3d188e, #e3d7ff, #711a36, #fbd3e0, #8a1c0a, #f2b2a8, #7a2e0b, #ffc8af, #7a4706, #ffdeb5, #594c05, #fbe983, #684e07, #fdedc1, #0b4f30, #b3efd3, #04502e, #a2dcc1, #c2c2c2, #4986e7, #2da2bb, #b99aff, #994a64, #f691b2, #ff7537, #ffad46, #662e37, #ebdbde, #cca6ac, #094228, #42d692, #16a765";

constexpr const char* kLabelListVisibility =
    "Visibility of the label in the label list.             Can be 'labelShow', 'labelShowIfUnread', or 'labelHide'.";
constexpr const char* kMessageListVisibility = "Visibility of the label in the message list.             Can be 'show' or 'hide'.";
constexpr const char* kOwnerType =
    "The owner type for the label.             User labels are created by the user and can be modified and deleted by             the user and can be applied to any message or thread.             Can be 'user' or 'system'.";
constexpr const char* kName =
    "Name of the label.             Must be between 1 and 255 characters long.             Cannot be empty or contain only whitespace characters.";

std::string background_description() { return std::string("Background color of the label. ") + COLOR_DESCRIPTION; }
std::string text_description() { return std::string("Text color of the label. ") + COLOR_DESCRIPTION; }

}  // namespace

const record::RecordType& BaseLabelRequestModel::record_type() {
  using R = BaseLabelRequestModel;
  static const auto type =
      record::Record<R>("BaseLabelRequestModel")
          .description("Base Label request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::label_list_visibility, "label_list_visibility",
                 {.default_value = "labelShow", .description = kLabelListVisibility})
          .field(&R::message_list_visibility, "message_list_visibility",
                 {.default_value = "show", .description = kMessageListVisibility})
          .field(&R::type, "type", {.default_value = "user", .description = kOwnerType})
          .field(&R::bgcolor, "bgcolor", defaults_to_null(background_description()))
          .field(&R::textcolor, "textcolor", defaults_to_null(text_description()))
          .build();
  return *type;
}

const record::RecordType& GetLabelDetailsRequest::record_type() {
  using R = GetLabelDetailsRequest;
  static const auto type =
      record::Record<R>("GetLabelDetailsRequest")
          .description("Get Label Details request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::label_id, "label_id", {.description = "ID of the label to retrieve details for."})
          .build();
  return *type;
}

const record::RecordType& CreateLabelsRequest::record_type() {
  using R = CreateLabelsRequest;
  static const auto type = record::Record<R>("CreateLabelsRequest")
                               .description("Create Labels request model.")
                               .base<BaseLabelRequestModel>()
                               .field(&R::name, "name", {.description = kName})
                               .build();
  return *type;
}

const record::RecordType& ModifyLabelsRequest::record_type() {
  using R = ModifyLabelsRequest;
  // Every label property defaults to absent: Gmail's update replaces the
  // label, so a default here would reset a property the caller never named.
  static const auto type =
      record::Record<R>("ModifyLabelsRequest")
          .description("Modify Labels request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::label_list_visibility, "label_list_visibility", defaults_to_null(kLabelListVisibility))
          .field(&R::message_list_visibility, "message_list_visibility", defaults_to_null(kMessageListVisibility))
          .field(&R::type, "type", defaults_to_null(kOwnerType))
          .field(&R::bgcolor, "bgcolor", defaults_to_null(background_description()))
          .field(&R::textcolor, "textcolor", defaults_to_null(text_description()))
          .field(&R::label_id, "label_id", {.description = "ID of the label to modify."})
          .field(&R::name, "name", defaults_to_null(kName))
          .build();
  return *type;
}

const record::RecordType& DeleteLabelRequest::record_type() {
  using R = DeleteLabelRequest;
  static const auto type = record::Record<R>("DeleteLabelRequest")
                               .description("Delete Labels request model.")
                               .base<handler::BaseRequestModel>()
                               .field(&R::label_id, "label_id", {.description = "ID of the label to delete."})
                               .build();
  return *type;
}

const record::RecordType& TotalEmailPerLabelRequest::record_type() {
  using R = TotalEmailPerLabelRequest;
  static const auto type =
      record::Record<R>("TotalEmailPerLabelRequest")
          .description("Total Email Per Label request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::waiting, "waiting",
                 defaults_to_null(
                     "Waiting mode. If True, wait for completion and return actual data (sync mode). If False or "
                     "None, process in background and return immediately (background mode)."))
          .build();
  return *type;
}

}  // namespace vesk::google_mail::requests
