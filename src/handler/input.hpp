#pragma once
// The type of a request-record field that holds an uploaded file. Validation, the JSON
// Schema form {"type": "string", "format": "binary"} and multipart reading come from the
// record machinery; this name is where plugins find it.

#include "record/input_file.hpp"

namespace vesk::handler {

using record::InputFile;

}  // namespace vesk::handler
