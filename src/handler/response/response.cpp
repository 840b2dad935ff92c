#include "handler/response/response.hpp"

#include "record/generic.hpp"
#include "record/typed_record.hpp"

namespace vesk::handler {

json::Value ApiResponse::dump() const {
  json::Object out;
  out.reserve(2);
  out.emplace("data", data);
  out.emplace("meta", meta);
  return out;
}

const record::RecordType& ApiResponse::record_type() {
  static const auto type = record::Record<ApiResponse>("ApiResponse")
                               .description("API Response Entity.")
                               .field(&ApiResponse::data, "data")
                               .field(&ApiResponse::meta, "meta", {.default_value = nullptr})
                               .build();
  return *type;
}

const record::GenericRecordType& ApiResponse::generic() {
  static const record::GenericRecordType type(
      "ApiResponse", 2,
      [](record::RecordBuilder& builder, const std::vector<record::Type>& args) {
        builder.field("data", args[0]);
        builder.field("meta", record::Type::optional(args[1]), {.default_value = nullptr});
      },
      "API Response Entity.");
  return type;
}

record::Type ApiResponse::of(const record::Type& data, const record::Type& meta) {
  return record::Type::record(generic().instantiate({data, meta}));
}

}  // namespace vesk::handler
