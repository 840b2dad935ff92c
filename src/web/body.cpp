#include "web/body.hpp"

#include "json/utf8.hpp"
#include "json/value_budget.hpp"
#include "web/errors.hpp"
#include "web/header_params.hpp"
#include "web/target.hpp"

namespace vesk::web {

json::Value read_json(const Request& request) { return read_json(request, {}); }

json::Value read_json(const Request& request, boost::json::storage_ptr storage) {
  if (const std::string* content_type = request.headers.find("content-type")) {
    if (!is_json_media_type(*content_type)) throw HttpError(415, "Unsupported Media Type");
  }
  if (request.body.empty()) return json::Value(nullptr, std::move(storage));
  try {
    return json::parse(request.body, std::move(storage));
  } catch (const json::ParseError& e) {
    throw HttpError(400, std::string("Invalid JSON body: ") + e.what());
  } catch (const json::ValueBudgetExceeded& e) {
    throw HttpError(413, std::string("Request body too large: ") + e.what());
  }
}

Form read_form(const Request& request, const MultipartLimits& limits) {
  Form form;
  const std::string type = request.media_type();
  if (type == "multipart/form-data") {
    for (auto& part : parse_multipart(request.headers.value_or("content-type", ""), request.body, limits)) {
      if (part.filename) {
        form.files.push_back(std::move(part));
      } else {
        form.fields.add(std::move(part.name), json::utf8::to_valid(part.data));
      }
    }
  } else if (type == "application/x-www-form-urlencoded") {
    form.fields = parse_query(request.body);
  }
  return form;
}

}  // namespace vesk::web
