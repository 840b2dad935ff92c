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
