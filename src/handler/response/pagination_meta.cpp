#include "handler/response/pagination_meta.hpp"

#include "record/typed_record.hpp"

namespace vesk::handler {

const record::RecordType& PaginationMeta::record_type() {
  static const auto type = record::Record<PaginationMeta>("PaginationMeta")
                               .description("The pagination meta entity.")
                               .field(&PaginationMeta::page, "page")
                               .field(&PaginationMeta::limit, "limit")
                               .field(&PaginationMeta::total, "total")
                               .data_class()
                               .build();
  return *type;
}

}  // namespace vesk::handler
