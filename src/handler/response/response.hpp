#pragma once
// The envelope of every answer: {"data": ..., "meta": ...}.

#include "json/json.hpp"
#include "record/type.hpp"

namespace vesk::record {
class GenericRecordType;
class RecordType;
}  // namespace vesk::record

namespace vesk::handler {

// API Response Entity. Both members hold plain data: records given as data or meta are
// written to JSON first (their fields in declaration order). A null meta means none.
struct ApiResponse {
  json::Value data;
  json::Value meta;

  // The plain-data form: "data" first, "meta" second, both always present.
  [[nodiscard]] json::Value dump() const;

  // The envelope used without type arguments: data of any kind (required, null allowed),
  // meta of any kind or null.
  static const record::RecordType& record_type();
  // The generic declaration, for building ApiResponse[D, M].
  static const record::GenericRecordType& generic();
  // ApiResponse[data, meta]: `data` typed as given, `meta` as an optional meta. Throws
  // record::RecordDefinitionError for types without a JSON form; the caller decides what
  // to do then (the HTTP layer documents the route without an answer model).
  [[nodiscard]] static record::Type of(const record::Type& data, const record::Type& meta);
};

}  // namespace vesk::handler
