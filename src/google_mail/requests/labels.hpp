#pragma once
// Bodies of the label routes and of the label statistics route.

#include "handler/model.hpp"

#include <optional>
#include <string>

namespace vesk::record {
class RecordType;
}

namespace vesk::google_mail::requests {

// What creating a label describes; a change holds the same fields, but none
// of them has a default there, so a change sends only what the caller gave.
struct BaseLabelRequestModel : handler::BaseRequestModel {
  std::optional<std::string> label_list_visibility = "labelShow";
  std::optional<std::string> message_list_visibility = "show";
  std::optional<std::string> type = "user";
  std::optional<std::string> bgcolor;
  std::optional<std::string> textcolor;

  static const record::RecordType& record_type();
};

struct GetLabelDetailsRequest : handler::BaseRequestModel {
  std::string label_id;
  static const record::RecordType& record_type();
};

struct CreateLabelsRequest : BaseLabelRequestModel {
  std::string name;
  static const record::RecordType& record_type();
};

// Not derived from BaseLabelRequestModel: its fields have no defaults here.
struct ModifyLabelsRequest : handler::BaseRequestModel {
  std::optional<std::string> label_list_visibility;
  std::optional<std::string> message_list_visibility;
  std::optional<std::string> type;
  std::optional<std::string> bgcolor;
  std::optional<std::string> textcolor;
  std::string label_id;
  std::optional<std::string> name;

  static const record::RecordType& record_type();
};

struct DeleteLabelRequest : handler::BaseRequestModel {
  std::string label_id;
  static const record::RecordType& record_type();
};

struct TotalEmailPerLabelRequest : handler::BaseRequestModel {
  std::optional<bool> waiting;
  static const record::RecordType& record_type();
};

}  // namespace vesk::google_mail::requests
