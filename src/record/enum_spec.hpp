#pragma once
// Ties a C++ enumeration to its record enumeration. Declare, next to the enum and in its
// namespace, a function found by argument-dependent lookup:
//
//   const record::EnumSpec<FilterType>& describe_enum(FilterType);
//
// returning a static EnumSpec; fields of that enum type then validate, write and describe
// themselves through it.

#include "json/json.hpp"
#include "record/enum_type.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::record {

template <class E>
class EnumSpec {
 public:
  // (C++ value, JSON text) in declaration order.
  EnumSpec(std::string name, std::vector<std::pair<E, std::string>> members,
           std::optional<std::string> description = std::nullopt)
      : members_(std::move(members)) {
    std::vector<EnumType::Member> described;
    described.reserve(members_.size());
    for (const auto& [value, text] : members_) described.push_back({text, json::Value(text)});
    type_ = std::make_shared<const EnumType>(std::move(name), std::move(described), std::move(description));
  }

  [[nodiscard]] const EnumTypePtr& type() const noexcept { return type_; }

  [[nodiscard]] const std::string& text(E value) const {
    for (const auto& [v, text] : members_) {
      if (v == value) return text;
    }
    throw std::invalid_argument("value is not a member of enumeration " + type_->name());
  }

  [[nodiscard]] E value(std::string_view text) const {
    for (const auto& [v, t] : members_) {
      if (t == text) return v;
    }
    throw std::invalid_argument("'" + std::string(text) + "' is not a member of enumeration " + type_->name());
  }

 private:
  std::vector<std::pair<E, std::string>> members_;
  EnumTypePtr type_;
};

}  // namespace vesk::record
