#pragma once
// The record of an error answer. Errors travel as exceptions carrying their status; this
// record is offered for plugins and documents that describe one.

#include <string>

namespace vesk::record {
class RecordType;
}  // namespace vesk::record

namespace vesk::handler {

// Error response entity.
struct ErrorResponse {
  std::string message;
  std::string source;
  std::string reference_id;

  static const record::RecordType& record_type();
};

}  // namespace vesk::handler
