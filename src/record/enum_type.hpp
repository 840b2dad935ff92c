#pragma once
// A named set of allowed values (text, as a rule), described once under "$defs".

#include "json/json.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::record {

class EnumType {
 public:
  struct Member {
    std::string name;   // the member's name in code
    json::Value value;  // what JSON carries
  };

  EnumType(std::string name, std::vector<Member> members, std::optional<std::string> description = std::nullopt);

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::optional<std::string>& description() const noexcept { return description_; }
  [[nodiscard]] const std::vector<Member>& members() const noexcept { return members_; }
  // The member whose value equals `value` (numbers compare by value), or null.
  [[nodiscard]] const Member* find(const json::Value& value) const noexcept;

 private:
  std::string name_;
  std::optional<std::string> description_;
  std::vector<Member> members_;
};

using EnumTypePtr = std::shared_ptr<const EnumType>;

// Shorthand for the common case: members named after their text values.
[[nodiscard]] EnumTypePtr make_text_enum(std::string name, const std::vector<std::string>& values,
                                         std::optional<std::string> description = std::nullopt);

}  // namespace vesk::record
