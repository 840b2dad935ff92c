#include "google/response/pagination.hpp"

#include "record/typed_record.hpp"

namespace vesk::google::response {

const record::RecordType& PaginationMeta::record_type() {
  static const auto type =
      record::Record<PaginationMeta>("PaginationMeta")
          .description("Pagination metadata.")
          .field(&PaginationMeta::has_next, "has_next", {.description = "Whether there are more data to fetch"})
          .field(&PaginationMeta::forwards_cursor, "forwards_cursor", {.description = "Cursor for forward pagination"})
          .build();
  return *type;
}

}  // namespace vesk::google::response

namespace vesk::google::response {

json::Object page_meta(const json::Value& answer, std::string_view token_name) {
  const auto* object = answer.if_object();
  const json::Value* token = object != nullptr ? object->if_contains(token_name) : nullptr;
  const bool present = token != nullptr && !token->is_null();
  json::Object meta;
  meta["has_next"] = present;
  meta["forwards_cursor"] = present ? *token : json::Value(nullptr);
  return meta;
}

}  // namespace vesk::google::response
