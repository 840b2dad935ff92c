#pragma once
// Records generic over type parameters (an answer envelope over its data and meta types).
// An instance is an ordinary record type titled the way the record library titles it:
// "ApiResponse[list[Item], PaginationMeta]".

#include "record/record_type.hpp"
#include "record/type.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::record {

// "Name[Arg1, Arg2]" with the arguments' display names.
[[nodiscard]] std::string generic_title(std::string_view name, const std::vector<Type>& args);

class GenericRecordType {
 public:
  // `fill` adds the fields for the given type arguments to a builder that already carries
  // the title and description.
  using Fill = std::function<void(RecordBuilder&, const std::vector<Type>& args)>;

  GenericRecordType(std::string name, std::size_t arity, Fill fill, std::optional<std::string> description = std::nullopt);

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] std::size_t arity() const noexcept { return arity_; }
  // The record used without type arguments: every parameter is Any, the title is the bare
  // name. Built once.
  [[nodiscard]] const RecordTypePtr& plain() const noexcept { return plain_; }
  // A new record type for these arguments. Refuses (RecordDefinitionError) a wrong number
  // of arguments and arguments that have no JSON form (opaque classes, at any depth).
  [[nodiscard]] RecordTypePtr instantiate(const std::vector<Type>& args) const;

 private:
  std::string name_;
  std::size_t arity_;
  Fill fill_;
  std::optional<std::string> description_;
  RecordTypePtr plain_;
};

}  // namespace vesk::record
