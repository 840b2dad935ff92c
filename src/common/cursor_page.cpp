#include "common/cursor_page.hpp"

#include "record/typed_record.hpp"

namespace vesk::common {

const record::RecordType& CursorPageMeta::record_type() {
  static const auto type =
      record::Record<CursorPageMeta>("PaginationMeta")
          .description("Pagination metadata.")
          .field(&CursorPageMeta::has_next, "has_next", {.description = "Whether there are more data to fetch"})
          .field(&CursorPageMeta::forwards_cursor, "forwards_cursor", {.description = "Cursor for forward pagination"})
          .build();
  return *type;
}

json::Object cursor_meta(const json::Value* next_cursor) {
  const bool present = next_cursor != nullptr && !next_cursor->is_null();
  json::Object meta;
  meta["has_next"] = present;
  meta["forwards_cursor"] = present ? *next_cursor : json::Value(nullptr);
  return meta;
}

handler::DataMeta cursor_page(const json::Value& answer, std::string_view items_key, std::string_view cursor_key) {
  const auto* object = answer.if_object();
  const json::Value* items = object != nullptr ? object->if_contains(items_key) : nullptr;
  handler::DataMeta page;
  page.data = items != nullptr ? *items : json::Value(json::Array{});
  page.meta = cursor_meta(object != nullptr ? object->if_contains(cursor_key) : nullptr);
  return page;
}

}  // namespace vesk::common
