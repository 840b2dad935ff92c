#include "handler/response/error.hpp"

#include "record/typed_record.hpp"

namespace vesk::handler {

const record::RecordType& ErrorResponse::record_type() {
  static const auto type = record::Record<ErrorResponse>("ErrorResponse")
                               .description("Error response entity.")
                               .field(&ErrorResponse::message, "message")
                               .field(&ErrorResponse::source, "source")
                               .field(&ErrorResponse::reference_id, "reference_id")
                               .build();
  return *type;
}

}  // namespace vesk::handler
