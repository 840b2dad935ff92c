#pragma once
// Validation of JSON input against records and types. Every error is collected, each with
// its location, message and type; nothing is built unless the whole input is valid.
// Conversions are the usual lax ones and no more: integers from integral floats and
// numeric text, floats from integers and numeric text, booleans from 0/1 and words such
// as "true"/"no" (multipart forms send text); text is never made from numbers.

#include "json/json.hpp"
#include "record/dynamic_record.hpp"
#include "record/input_file.hpp"
#include "record/record_type.hpp"
#include "record/type.hpp"

namespace vesk::record {

// Validates `input` as one `type` record; throws ValidationError. `files` are the uploaded
// files of a multipart form: a top-level field of a file type (a file, a list of files,
// or either optional) takes the files sent under its name.
[[nodiscard]] DynamicRecord validate(const RecordType& type, const json::Value& input, const FileParts* files = nullptr);

// The same, taking the record's values out of `input` where they are kept as they are
// (strings, lists, maps, any values) instead of copying them, and building the rest in
// input's storage: the values the record holds live there. That storage must be the
// heap or a counted one (a record::ValueArena, say), sealed by the caller once the
// records are made. What is left of `input` is unspecified.
[[nodiscard]] DynamicRecord validate(const RecordType& type, json::Value&& input, const FileParts* files = nullptr);

// Validates a value of any type and gives it in the type's form; throws ValidationError
// titled with the type's name.
[[nodiscard]] json::Value validate_value(const Type& type, const json::Value& input);
// The same, taking the value out of `input` where it is kept as it is, and building the
// rest in input's storage (see validate(type, json::Value&&)).
[[nodiscard]] json::Value validate_value(const Type& type, json::Value&& input);

// True when `input` is valid for `type` (field and record checks included).
[[nodiscard]] bool conforms(const Type& type, const json::Value& input);

}  // namespace vesk::record
