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

namespace {

// What the fields of an urlencoded body take at most: each decoded name and
// value is no longer than it was encoded, but for a raw byte that is not
// UTF-8, which is mended into three; and each pair (a "&" ends one) is an
// entry of the list, which doubles as it grows. A body of many tiny pairs
// ("a&a&a...") takes many times its size as entries: counted as such.
std::size_t urlencoded_room(std::string_view body) {
  std::size_t pairs = 1;
  std::size_t high_bytes = 0;
  for (const char c : body) {
    pairs += c == '&' ? 1 : 0;
    high_bytes += static_cast<unsigned char>(c) >= 0x80 ? 1 : 0;
  }
  return body.size() + 2 * high_bytes + 2 * pairs * sizeof(Params::Entry);
}

}  // namespace

Form read_form(const Request& request, const MultipartLimits& limits, json::ArenaGrowth* growth) {
  Form form;
  const std::string type = request.media_type();
  if (type == "multipart/form-data") {
    for (auto& part : parse_multipart(request.headers.value_or("content-type", ""), request.body, limits, growth)) {
      if (part.filename) {
        form.files.push_back(std::move(part));
        continue;
      }
      // A text field is copied once, made valid UTF-8 on the way; a byte
      // made a replacement character takes three.
      if (growth != nullptr) growth->admit(part.data.size() + sizeof(Params::Entry));
      std::string text = json::utf8::to_valid(part.data);
      if (growth != nullptr && text.size() > part.data.size()) growth->admit(text.size() - part.data.size());
      form.fields.add(std::move(part.name), std::move(text));
    }
  } else if (type == "application/x-www-form-urlencoded") {
    if (growth != nullptr) growth->admit(urlencoded_room(request.body));
    form.fields = parse_query(request.body);
  }
  return form;
}

}  // namespace vesk::web
