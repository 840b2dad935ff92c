#include "record/generic.hpp"

#include "record/errors.hpp"

namespace vesk::record {

std::string generic_title(std::string_view name, const std::vector<Type>& args) {
  std::string title(name);
  title += '[';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) title += ", ";
    title += args[i].display_name();
  }
  title += ']';
  return title;
}

GenericRecordType::GenericRecordType(std::string name, std::size_t arity, Fill fill,
                                     std::optional<std::string> description)
    : name_(std::move(name)), arity_(arity), fill_(std::move(fill)), description_(std::move(description)) {
  if (!fill_) throw RecordDefinitionError("generic record " + name_ + " has no fields");
  RecordBuilder builder(name_);
  if (description_) builder.description(*description_);
  fill_(builder, std::vector<Type>(arity_, Type::any()));
  plain_ = builder.build();
}

RecordTypePtr GenericRecordType::instantiate(const std::vector<Type>& args) const {
  if (args.size() != arity_) {
    throw RecordDefinitionError(name_ + " takes " + std::to_string(arity_) + " type arguments, not " +
                                std::to_string(args.size()));
  }
  for (const auto& arg : args) {
    if (arg.any_of([](const Type& t) { return t.kind() == Kind::kOpaque; })) {
      throw RecordDefinitionError("cannot build " + generic_title(name_, args) + ": " + arg.display_name() +
                                  " has no JSON form");
    }
  }
  RecordBuilder builder(generic_title(name_, args));
  if (description_) builder.description(*description_);
  fill_(builder, args);
  return builder.build();
}

}  // namespace vesk::record
