#pragma once
// Paging information a route may put into the envelope's meta part.

#include <cstdint>

namespace vesk::record {
class RecordType;
}  // namespace vesk::record

namespace vesk::handler {

// The pagination meta entity. A plain data class: the numbers are stored as given, never
// checked or computed; what they count is the route's business. A meta type with more
// members derives from it (its record declares .base<PaginationMeta>().data_class()), and
// its members follow these three.
struct PaginationMeta {
  std::int64_t page = 0;
  std::int64_t limit = 0;
  std::int64_t total = 0;

  static const record::RecordType& record_type();
};

}  // namespace vesk::handler
