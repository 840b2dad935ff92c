#pragma once
// The schema extractor of the HTTP handler: records and plain data classes are
// described by the record machinery's own JSON Schema; everything else as the
// base describes it.

#include "handler/schema.hpp"

namespace vesk::handler {

class WebAppSchemaExtractor : public BaseSchemaExtractor {
 public:
  // A record: its document with types added to its references. A plain data
  // class: the document of a record made for the occasion under the class's
  // name, with every field required (its defaults are not carried over) and
  // types added to its references. Anything else: the base's rules.
  [[nodiscard]] json::Object get_type_schema(const record::Type& type) const override;
  // Parameter constraints stay the base's (none): route parameters are
  // declared by name, type and default only, a path parameter being the one
  // its route's path names, so no parameter carries query or path markers
  // whose constraints could be added.
};

}  // namespace vesk::handler
