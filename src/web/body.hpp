#pragma once
// Reading a request body as JSON or as a form: the dependencies a route calls
// first. Each failure is an HttpError with a status the caller can act on.

#include "json/arena_growth.hpp"
#include "json/json.hpp"
#include "web/multipart.hpp"
#include "web/params.hpp"
#include "web/request.hpp"

#include <vector>

namespace vesk::web {

// The body as JSON. An empty body gives null (the route decides whether a body
// was required). A Content-Type other than JSON ("application/json" or
// "+json") answers 415; text that is not JSON answers 400, and text whose values
// would pass the budget of the storage given (json::ValueBudgetExceeded) answers 413.
[[nodiscard]] json::Value read_json(const Request& request);
// The same, every part of the value held by `storage` (an arena kept for the request).
[[nodiscard]] json::Value read_json(const Request& request, boost::json::storage_ptr storage);

struct Form {
  Params fields;                     // text fields; a repeated name reads as its last value
  std::vector<MultipartPart> files;  // parts that carry a filename, in order; their data is the request's body
};

// multipart/form-data or application/x-www-form-urlencoded; any other body
// gives an empty form. Broken multipart answers 400 (MultipartError). The
// form borrows the request's body for its files and copies its text fields
// once; what it takes beside the body is told to `growth` before it is
// taken, as a JSON parse tells its arena's, so a form past the memory budget
// is refused where it stands.
[[nodiscard]] Form read_form(const Request& request, const MultipartLimits& limits = {},
                             json::ArenaGrowth* growth = nullptr);

}  // namespace vesk::web
