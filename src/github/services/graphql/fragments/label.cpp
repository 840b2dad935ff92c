#include "github/services/graphql/fragments/label.hpp"

namespace vesk::github {

const std::string_view LABEL_FRAGMENT = R"(
    fragment LabelFragment on Label {
        id
        name
        color
        description
        isDefault
    }
)";

const record::RecordType& GQLLabel::record_type() {
  static const auto type =
      record::Record<GQLLabel>("GQLLabel")
          .description("Label model.")
          .field(&GQLLabel::id, "id", {.description = "The ID of the label"})
          .field(&GQLLabel::name, "name", {.description = "The name of the label"})
          .field(&GQLLabel::color, "color", {.description = "The color of the label"})
          .field(&GQLLabel::description, "description",
                 {.default_value = nullptr, .description = "The description of the label"})
          .field(&GQLLabel::is_default, "is_default",
                 {.default_value = false, .description = "Whether the label is the default label"})
          .build();
  return *type;
}

json::Object GQLLabel::mapping(const json::Value& data) {
  json::Object out;
  for (const char* key : {"id", "name", "color", "description"}) out[key] = member_or(data, key);
  out["is_default"] = member_or(data, "isDefault", false);
  return out;
}

}  // namespace vesk::github
