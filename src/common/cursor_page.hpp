#pragma once
// Cursor-paged answers (Google's "nextPageToken", GitHub's cursors): the
// {"has_next", "forwards_cursor"} meta every such route answers, and the
// (items, meta) pair built from one paged answer of the outside service.

#include "handler/route_result.hpp"
#include "json/json.hpp"
#include "record/type.hpp"
#include "record/typed_record.hpp"

#include <string>
#include <string_view>

namespace vesk::record {
class RecordType;
}

namespace vesk::common {

// Pagination metadata. Documents the meta in answer schemas; routes build the
// meta object with cursor_meta.
struct CursorPageMeta {
  bool has_next = false;
  std::string forwards_cursor;

  static const record::RecordType& record_type();
};

// {"has_next", "forwards_cursor"} from the next cursor the service gave: an
// absent or null cursor is none, an empty one is still a cursor.
[[nodiscard]] json::Object cursor_meta(const json::Value* next_cursor);

// answer[items_key] (an empty list when absent) with the meta of
// answer[cursor_key].
[[nodiscard]] handler::DataMeta cursor_page(const json::Value& answer, std::string_view items_key,
                                            std::string_view cursor_key);

// The declared answer of a cursor-paged route: (list[Item], PaginationMeta).
template <class Item>
[[nodiscard]] record::Type cursor_page_type() {
  return record::Type::tuple({record::Type::list(record::type_of<Item>()), record::type_of<CursorPageMeta>()});
}

}  // namespace vesk::common
