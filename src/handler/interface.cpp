#include "handler/interface.hpp"

#include "filter/filter_items.hpp"
#include "handler/model.hpp"
#include "host/errors.hpp"
#include "host/runtime/counted_text.hpp"
#include "host/runtime/verified_owner.hpp"
#include "json/functions.hpp"

#include <stdexcept>

namespace vesk::handler {
namespace {

constexpr const char* kNoDescription = "No description available";

const BaseRequestModel* find_request_model(const RouteArgs& args) {
  for (const auto& [name, value] : args.entries()) {
    if (const BaseRequestModel* model = value.request_model()) return model;
  }
  return nullptr;
}

// Whether the caller's request record asks for filters, or for fields; both work
// on the converted data.
bool asks_filters(const BaseRequestModel& request) {
  return request.response_filters && !request.response_filters->empty();
}
bool asks_fields(const BaseRequestModel& request) {
  return request.response_fields && !request.response_fields->empty();
}

// Appends `value`'s compact text (snake_case keys with `snake_keys`) to `text`.
void append_counted(host::runtime::CountedText& text, const json::Value& value, bool snake_keys) {
  json::dump_in_pieces(value, snake_keys,
                       [](void* target, std::string_view piece) {
                         static_cast<host::runtime::CountedText*>(target)->append(piece);
                       },
                       &text);
}

}  // namespace

ResponseWrapper::ResponseWrapper(RouteHandlerPtr route) : route_(std::move(route)) {
  if (!route_) throw std::invalid_argument("cannot wrap a null route");
}

namespace {

// Where the data and meta of a route's answer lie: in the answer itself, or (a
// web answer's body) in the value it was parsed into.
struct EnvelopeAt {
  int status = 200;
  json::Value* data = nullptr;
  json::Value* meta = nullptr;  // null: no meta
};

EnvelopeAt locate_envelope(RouteResult::Variant& value, json::Value& parsed) {
  EnvelopeAt at;
  if (auto* web = std::get_if<WebAnswer>(&value)) {
    at.status = web->status;
    parsed = json::to_dict(json::BodyBytes{web->body});
    at.data = &parsed;
  } else if (auto* answer = std::get_if<ApiResponse>(&value)) {
    at.data = &answer->data;
    at.meta = &answer->meta;
  } else if (auto* constant = std::get_if<std::shared_ptr<const ConstantData>>(&value)) {
    // Every step after this one may change the data: it works on a copy.
    parsed = (*constant)->data();
    at.data = &parsed;
  } else if (auto* pair = std::get_if<DataMeta>(&value)) {
    if (auto* first = std::get_if<WebAnswer>(&pair->data)) {
      parsed = json::to_dict(json::BodyBytes{first->body});
      at.data = &parsed;
    } else {
      at.data = &std::get<json::Value>(pair->data);
    }
    at.meta = &pair->meta;
  } else {
    at.data = &std::get<json::Value>(value);
  }
  return at;
}

// The route's answer: a redirect or a stream as it is, otherwise what `finish`
// makes of where its data and meta lie.
template <class Answer, class Finish>
Answer answer_result(RouteResult result, Finish&& finish) {
  auto& value = result.value();
  if (auto* redirect = std::get_if<RedirectAnswer>(&value)) return std::move(*redirect);
  if (auto* stream = std::get_if<StreamingAnswer>(&value)) return std::move(*stream);
  json::Value parsed;
  return finish(locate_envelope(value, parsed));
}

}  // namespace

ResponseWrapper::Parts ResponseWrapper::call(RouteArgs& args) const {
  return answer_result<Parts>(route_->invoke(args), [](const EnvelopeAt& at) {
    Envelope envelope;
    envelope.status = at.status;
    envelope.data = std::move(*at.data);
    if (at.meta != nullptr) envelope.meta = std::move(*at.meta);
    return envelope;
  });
}

json::Value ResponseWrapper::finish_data(json::Value data, const BaseRequestModel* request) const {
  if (!route_->keeps_keys()) data = json::convert_keys_to_snake_case(data);
  if (request == nullptr) return data;
  if (asks_filters(*request)) {
    data = filter::filter_items_by_custom_fields(std::move(data), *request->response_filters);
  }
  if (asks_fields(*request)) {
    try {
      // The data is the wrapper's own: trimmed where it lies, it takes no new memory.
      return json::filter_json(std::move(data), *request->response_fields);
    } catch (const json::FieldPathTooDeep& e) {
      throw host::BadRequestException(std::string("Invalid response_fields: ") + e.what());
    }
  }
  return data;
}

WrappedAnswer ResponseWrapper::operator()(RouteArgs& args) const {
  Parts parts = call(args);
  if (auto* redirect = std::get_if<RedirectAnswer>(&parts)) return std::move(*redirect);
  if (auto* stream = std::get_if<StreamingAnswer>(&parts)) return std::move(*stream);
  auto& envelope = std::get<Envelope>(parts);
  json::Value data = finish_data(std::move(envelope.data), find_request_model(args));
  // In the memory of the data (a field selection brings its own), so the data
  // moves in rather than being copied.
  json::Object content(data.storage());
  content.reserve(2);
  content.emplace("data", std::move(data));
  content.emplace("meta", std::move(envelope.meta));
  return JsonAnswer{envelope.status, std::move(content)};
}

WrittenAnswer ResponseWrapper::write(RouteArgs& args) const {
  RouteResult result = route_->invoke(args);
  const BaseRequestModel* request = find_request_model(args);
  const bool trimmed = request != nullptr && (asks_filters(*request) || asks_fields(*request));
  if (auto* constant = std::get_if<std::shared_ptr<const ConstantData>>(&result.value()); constant && !trimmed) {
    // Constant data nobody trims: its envelope as written once, shared.
    return SharedJsonText{200, ConstantData::envelope(*constant, !route_->keeps_keys())};
  }
  // Written from where the answer holds them: nothing is moved into an envelope first.
  return answer_result<WrittenAnswer>(std::move(result), [&](const EnvelopeAt& at) {
    // The text's room counts as it grows, beside what the route made it of
    // (an SQL statement's rows, still held): a large answer doubles its room
    // many times while it is written, and holds the old room as it moves.
    host::runtime::CountedText body;
    body.append("{\"data\":");
    if (trimmed) {
      append_counted(body, finish_data(std::move(*at.data), request), false);
    } else {
      append_counted(body, *at.data, !route_->keeps_keys());
    }
    if (at.meta != nullptr) {
      body.append(",\"meta\":");
      append_counted(body, *at.meta, false);
      body.append("}");
    } else {
      body.append(",\"meta\":null}");
    }
    host::runtime::CountedText::Taken written = std::move(body).take();
    // Counted until the transport counts the answer itself, with no gap between.
    host::runtime::keep_for_answer(std::move(written.room));
    return JsonText{at.status, std::move(written.text)};
  });
}

void HttpHandler::initialize_plugin(Plugin& plugin) {
  if (!plugin.router()) throw std::logic_error("plugin '" + plugin.name() + "' has no router");
  handle_routing(plugin.name(), plugin.router());
}

json::Array HttpHandler::get_plugin_routes(const Plugin& plugin) const {
  json::Array routes;
  const std::shared_ptr<Router>& router = plugin.router();
  if (!router) return routes;
  const std::shared_ptr<const SchemaExtractor> extractor = get_schema_extractor();
  for (const Route& route : router->get_routes()) {
    if (!extractor) throw std::logic_error("handler has no schema extractor to describe routes");
    const RouteHandler& handler = *route.handler;
    json::Object entry;
    entry["method"] = method_name(route.method);
    entry["plugin_path"] = route.path;
    entry["path"] = base_api_prefix_ + plugin.name() + route.path;
    entry["docstring"] = handler.doc().empty() ? kNoDescription : handler.doc();
    entry["parameters"] = extractor->get_route_parameters(handler);
    if (has_request_body(route.method)) {
      std::optional<json::Object> body = extractor->get_request_body(handler);
      if (body && !body->empty()) entry["request_body"] = std::move(*body);
    }
    entry["response"] = extractor->get_response_schema(handler);
    routes.push_back(std::move(entry));
  }
  return routes;
}

}  // namespace vesk::handler
