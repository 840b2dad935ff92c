#include "handler/web/web_app_schema_extractor.hpp"

#include "record/record_type.hpp"
#include "record/schema.hpp"

namespace vesk::handler {

json::Object WebAppSchemaExtractor::get_type_schema(const record::Type& type) const {
  if (type.kind() != record::Kind::kDataClass) return BaseSchemaExtractor::get_type_schema(type);
  const record::RecordType& data_class = type.record();
  record::RecordBuilder builder(data_class.name());
  for (const auto& field : data_class.fields()) builder.field(field.name(), field.type());
  json::Value document = record::json_schema(*builder.build());
  add_types_to_refs(document, nullptr);
  return std::move(document.as_object());
}

}  // namespace vesk::handler
