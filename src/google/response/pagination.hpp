#pragma once
// The meta of cursor-paged Google answers (not the framework's page/limit/
// total meta). Routes build the meta object themselves; this record documents
// it in their answer schemas.

#include <string>

namespace vesk::record {
class RecordType;
}

namespace vesk::google::response {

// Pagination metadata.
struct PaginationMeta {
  bool has_next = false;
  std::string forwards_cursor;

  static const record::RecordType& record_type();
};

}  // namespace vesk::google::response
