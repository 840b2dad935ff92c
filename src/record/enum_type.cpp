#include "record/enum_type.hpp"

#include "record/errors.hpp"
#include "record/json_values.hpp"

namespace vesk::record {

EnumType::EnumType(std::string name, std::vector<Member> members, std::optional<std::string> description)
    : name_(std::move(name)), description_(std::move(description)), members_(std::move(members)) {
  if (members_.empty()) throw RecordDefinitionError("enumeration " + name_ + " has no members");
}

const EnumType::Member* EnumType::find(const json::Value& value) const noexcept {
  for (const auto& member : members_) {
    if (same_json(member.value, value)) return &member;
  }
  return nullptr;
}

EnumTypePtr make_text_enum(std::string name, const std::vector<std::string>& values,
                           std::optional<std::string> description) {
  std::vector<EnumType::Member> members;
  members.reserve(values.size());
  for (const auto& value : values) members.push_back({value, json::Value(value)});
  return std::make_shared<const EnumType>(std::move(name), std::move(members), std::move(description));
}

}  // namespace vesk::record
