#include "handler/web/endpoint.hpp"

#include "handler/header.hpp"
#include "handler/interface.hpp"
#include "handler/web/openapi.hpp"
#include "handler/web/web_answer.hpp"
#include "handler/web/web_app_http_handler.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/verified_owner.hpp"
#include "host/runtime/work_context.hpp"
#include "host/runtime/work_limits.hpp"
#include "json/value_budget.hpp"
#include "record/errors.hpp"
#include "record/input_file.hpp"
#include "record/record_type.hpp"
#include "record/schema.hpp"
#include "record/validate.hpp"
#include "record/value_arena.hpp"
#include "web/body.hpp"
#include "web/errors.hpp"
#include "web/request.hpp"

#include <algorithm>
#include <any>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <optional>
#include <set>
#include <stdexcept>

namespace vesk::handler {
namespace {

using record::Kind;

// Room for the arguments of a typical route; a route with more takes the rest
// from the heap.
constexpr std::size_t kArgsInPlace = 4;

// A form route reads only form bodies: any other body (JSON, say) would read
// as an empty form, and the caller would hear "Field required" for fields
// they did send. No body at all is an empty form.
void require_form_body(const web::Request& request) {
  const std::string type = request.media_type();
  if (type == "multipart/form-data" || type == "application/x-www-form-urlencoded") return;
  if (type.empty() && request.body.empty()) return;
  throw web::HttpError(415, "Unsupported Media Type: this route takes its fields as multipart/form-data, not " +
                                (type.empty() ? std::string("a body without Content-Type") : type));
}

// The parameter names of a path template: "{name}" and "{name:path}".
std::set<std::string> path_parameter_names(const std::string& path) {
  std::set<std::string> names;
  std::size_t at = 0;
  while ((at = path.find('{', at)) != std::string::npos) {
    const std::size_t end = path.find('}', at);
    if (end == std::string::npos) break;
    const std::string inside = path.substr(at + 1, end - at - 1);
    names.insert(inside.substr(0, inside.find(':')));
    at = end + 1;
  }
  return names;
}

bool is_exposed_headers(const record::Type& type) {
  return type.kind() == Kind::kRecord && &type.record() == &ExposedDefaultHeaders::record_type();
}

// Types a single query-string value can hold (an optional one included).
bool is_scalar(const record::Type& type) {
  switch (type.kind()) {
    case Kind::kStr:
    case Kind::kInt:
    case Kind::kFloat:
    case Kind::kBool:
    case Kind::kBytes:
    case Kind::kNull:
    case Kind::kAny:
    case Kind::kEnum:
    case Kind::kLiteral:
      return true;
    case Kind::kUnion:
      for (const auto& member : type.args()) {
        if (!is_scalar(member)) return false;
      }
      return true;
    default:
      return false;
  }
}

bool is_body(const record::Type& type) {
  switch (type.kind()) {
    case Kind::kRecord:
    case Kind::kDataClass:
    case Kind::kList:
    case Kind::kMap:
    case Kind::kTuple:
    case Kind::kUnion:
      return !type.any_of([](const record::Type& t) {
        return t.kind() == Kind::kOpaque || t.kind() == Kind::kInputFile;
      });
    default:
      return false;
  }
}

bool record_holds_upload(const record::Type& type) {
  if (type.kind() != Kind::kRecord && type.kind() != Kind::kDataClass) return false;
  for (const auto& field : type.record().fields()) {
    if (WebAppHttpHandler::is_contain_input_file(field.type())) return true;
  }
  return false;
}

// Shifts the locations of `from` under `prefix` and appends them to `into`.
void add_errors(std::vector<record::ErrorDetail>& into, const record::ValidationError& from,
                const std::vector<record::LocItem>& prefix) {
  for (const auto& error : from.errors()) {
    record::ErrorDetail shifted = error;
    shifted.loc.insert(shifted.loc.begin(), prefix.begin(), prefix.end());
    into.push_back(std::move(shifted));
  }
}

record::ErrorDetail missing(std::vector<record::LocItem> loc) {
  return record::ErrorDetail{std::move(loc), "Field required", "missing"};
}

bool holds_list(const record::Type& type) {
  if (type.kind() == Kind::kList || type.kind() == Kind::kTuple) return true;
  return type.kind() == Kind::kUnion && type.is_nullable() && holds_list(type.without_null());
}

// A form as JSON input for `type`: each field from the form fields of its name
// (every value for a list field, the last one otherwise); upload fields come
// from the files. Each value is copied once, told to `growth` first.
json::Value form_input(const record::RecordType& type, const web::Form& form, json::ArenaGrowth& growth) {
  json::Object input;
  const auto copied = [&growth](const std::string& value) {
    growth.admit(value.size() + sizeof(json::Value));
    return json::Value(value);
  };
  for (const auto& field : type.fields()) {
    if (WebAppHttpHandler::is_contain_input_file(field.type())) continue;
    if (holds_list(field.type())) {
      json::Array items;
      for (const auto& [name, value] : form.fields) {
        if (name == field.name()) items.push_back(copied(value));
      }
      if (!items.empty()) input[field.name()] = std::move(items);
    } else if (const std::string* last = form.fields.find(field.name())) {
      input[field.name()] = copied(*last);
    }
  }
  return input;
}

// The form's files as uploads: each file's bytes copied out of the request's
// body once, into the stream the route reads, told to `growth` first.
record::FileParts form_files(const web::Form& form, json::ArenaGrowth& growth) {
  record::FileParts files;
  files.reserve(form.files.size());
  for (const auto& part : form.files) {
    std::size_t room = part.data.size() + sizeof(record::FileStream) + sizeof(record::FileParts::value_type);
    for (const auto& [name, value] : part.headers) {
      room += name.size() + value.size() + sizeof(record::Headers::value_type);
    }
    growth.admit(room);
    record::Headers headers;
    for (const auto& [name, value] : part.headers) headers.emplace_back(name, value);
    const auto size = static_cast<std::int64_t>(part.data.size());
    files.emplace_back(part.name, record::InputFile(std::make_shared<record::FileStream>(std::string(part.data)),
                                                    part.filename, size, std::move(headers)));
  }
  return files;
}

// Takes the values out of `input` rather than copying them.
ArgValue validated_value(const record::Type& type, json::Value& input) {
  if (type.kind() == Kind::kRecord || type.kind() == Kind::kDataClass) {
    return ArgValue(record::validate(type.record(), std::move(input)));
  }
  return ArgValue(record::validate_value(type, std::move(input)));
}

std::string summary_of(const std::string& name) {
  std::string out;
  bool start = true;
  for (const char c : name) {
    if (c == '_') {
      out += ' ';
      start = true;
      continue;
    }
    out += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    start = false;
  }
  return out;
}

std::optional<json::Value> schema_of(const record::Type& type) {
  try {
    return record::json_schema(type);
  } catch (const record::SchemaError&) {
    return std::nullopt;  // a class without JSON form: documented without a schema
  }
}

// An empty list: the route checks no credentials.
json::Array security_of(const std::vector<ParamPlan>& plan, bool authenticated) {
  if (!authenticated) return {};
  json::Object requirement{{kApiKeySecurityScheme, json::Array{}}};
  const bool reads_headers = std::any_of(plan.begin(), plan.end(),
                                         [](const ParamPlan& entry) { return entry.source == ParamSource::kHeaders; });
  if (reads_headers) requirement[kBearerSecurityScheme] = json::Array{};
  return json::Array{std::move(requirement)};
}


// What the head check verified when the transport ran it before reading the
// body, else the key checked now: a keyed request is checked once. The
// head's verdict stands for its request as any check does for a request
// admitted before its key went; the next request is checked again.
AuthenticatedKey verified_caller(const web::Request& request, const AuthenticationSchema& authentication) {
  if (const auto* checked = std::any_cast<AuthenticatedKey>(&request.verified)) return *checked;
  return authentication.verify_request_headers(request.headers.entries());
}

// One request's arguments as they are read, every error found on the way,
// and what the arguments borrow; it lives on the endpoint's frame until the
// route returns. The arguments go before the headers record they borrow
// (records hold on to the body's arena themselves).
struct ArgumentsRead {
  ArgumentsRead(std::pmr::memory_resource* room, const AuthenticatedKey& key) : args(room), key(key) {}

  // Borrowed by the arguments, so it lives as long as they do.
  std::optional<ExposedDefaultHeaders> exposed;
  RouteArgs args;
  std::vector<record::ErrorDetail> errors;
  const AuthenticatedKey& key;
  // The body is only read here, into an arena that may take what its length
  // allows while it is parsed, no more (413). Records take their values out
  // of it in place and keep the arena; it is sealed before the route runs.
  // What the arena holds counts against the memory budget: past it the
  // parsed body is refused (503).
  std::optional<record::ValueArena::Made> body_storage;
  host::runtime::Permit body_memory{host::runtime::HeldFor::parsed_value};
  std::optional<json::Value> body;
  bool body_shape_reported = false;
};

void add_headers_argument(const ParamPlan& entry, const web::Request& request, ArgumentsRead& read) {
  if (!read.exposed) {
    // Filled where it is kept: the record is not moved in.
    read.exposed.emplace().read_request_headers(request.headers.entries());
    read.exposed->verified_client = read.key.client;
    read.exposed->verified_owner = request.verified_owner;
  }
  read.args.add(entry.name, ArgValue::borrowed(*read.exposed));
}

void add_text_argument(const ParamPlan& entry, const web::Request& request, ArgumentsRead& read) {
  const bool in_path = entry.source == ParamSource::kPath;
  const std::string* text = in_path ? request.path_params.find(entry.name) : request.query_params.find(entry.name);
  const std::string where = in_path ? "path" : "query";
  if (text == nullptr) {
    if (entry.required) read.errors.push_back(missing({where, entry.name}));
    return;
  }
  try {
    read.args.add(entry.name, ArgValue(record::validate_value(entry.type, json::Value(*text))));
  } catch (const record::ValidationError& e) {
    add_errors(read.errors, e, {where, entry.name});
  }
}

// Parses the JSON body once, for every parameter that reads it.
json::Value& parsed_body(const web::Request& request, ArgumentsRead& read) {
  if (read.body) return *read.body;
  read.body_storage.emplace(record::ValueArena::make(json::value_budget(request.body.size())));
  // Each block counted before it is taken: a parse past the budget stops
  // there. The text stays until the parse is done, so a parse that would
  // take the two past the whole budget can never fit (413).
  host::runtime::CountedGrowth growth(read.body_memory, request.body_room);
  read.body_storage->arena->count_growth(&growth);
  read.body.emplace(web::read_json(request, read.body_storage->storage));
  read.body_storage->arena->count_growth(nullptr);
  read.body_storage->arena->lift_budget();
  read.body_memory.grow_to(std::max(read.body_memory.bytes(), read.body_storage->arena->held_bytes()));
  return *read.body;
}

// `embedded`: the body is an object holding each body parameter under its name.
void add_body_argument(const ParamPlan& entry, const web::Request& request, bool embedded, ArgumentsRead& read) {
  json::Value& body = parsed_body(request, read);
  json::Value* value = &body;
  if (embedded) {
    json::Object* object = body.if_object();
    value = object != nullptr ? object->if_contains(entry.name) : nullptr;
    if (object == nullptr && !body.is_null()) {
      if (!read.body_shape_reported) read.errors.push_back({{"body"}, "Input should be a valid dictionary", "dict_type"});
      read.body_shape_reported = true;
      return;
    }
  }
  // Where the body's errors are reported; built only for an error.
  const auto loc = [&] {
    std::vector<record::LocItem> at{std::string("body")};
    if (embedded) at.emplace_back(entry.name);
    return at;
  };
  if (value == nullptr || value->is_null()) {
    if (entry.required) read.errors.push_back(missing(loc()));
    return;
  }
  try {
    read.args.add(entry.name, validated_value(entry.type, *value));
  } catch (const record::ValidationError& e) {
    add_errors(read.errors, e, loc());
  }
}

void add_form_argument(const ParamPlan& entry, const web::Request& request, ArgumentsRead& read) {
  require_form_body(request);
  // What the form takes beside the body counts as a parsed JSON body's
  // does: each copy before it is made, past the budget refused, and beside
  // the body's text never fitting once the two pass the whole budget.
  host::runtime::CountedGrowth growth(read.body_memory, request.body_room);
  record::FileParts files;
  json::Value input;
  const std::size_t before_form = read.body_memory.bytes();
  std::size_t form_bytes = 0;
  {
    const web::Form form = web::read_form(request, {}, &growth);
    form_bytes = read.body_memory.bytes() - before_form;
    files = form_files(form, growth);
    input = form_input(entry.type.record(), form, growth);
  }
  // The form is gone: only what was copied out of it is held now.
  read.body_memory.shrink(form_bytes);
  try {
    read.args.add(entry.name, ArgValue(record::validate(entry.type.record(), std::move(input), &files)));
  } catch (const record::ValidationError& e) {
    add_errors(read.errors, e, {std::string("body")});
  }
}

// Every argument of the route from the request, validated; throws
// record::ValidationError with every error found (422).
void read_arguments(const std::vector<ParamPlan>& plan, web::Request& request, bool embedded, ArgumentsRead& read) {
  read.args.reserve(plan.size());
  for (const ParamPlan& entry : plan) {
    switch (entry.source) {
      case ParamSource::kHeaders:
        add_headers_argument(entry, request, read);
        break;
      case ParamSource::kPath:
      case ParamSource::kQuery:
        add_text_argument(entry, request, read);
        break;
      case ParamSource::kBody:
        add_body_argument(entry, request, embedded, read);
        break;
      case ParamSource::kForm:
        add_form_argument(entry, request, read);
        break;
      case ParamSource::kRequest:
        // Borrowed: the route runs, and returns, within this request.
        read.args.add(entry.name, ArgValue::object<const web::Request*>(&request));
        break;
      case ParamSource::kDefault:
        break;
    }
  }
  if (read.body_storage) read.body_storage->arena->seal();
  if (!read.errors.empty()) throw record::ValidationError("Request", std::move(read.errors));
}

// One route served over HTTP, planned once at registration.
struct Endpoint {
  RouteHandlerPtr route;
  ResponseWrapper wrapper;
  std::vector<ParamPlan> plan;
  std::shared_ptr<const AuthenticationSchema> authentication;
  bool embedded = false;
  // The body is JSON read into the arguments, and nothing else reads the
  // request's body (no parameter takes the request itself).
  bool parsed_once = false;

  web::Response operator()(web::Request& request) const {
    // The transport holds the answer against whom the request's checks
    // verified: the key checked below, and its user once the route verifies
    // one (common::Caller). A public route verifies nobody, so its requests
    // take no record.
    if (authentication) request.verified_owner = std::make_shared<host::runtime::VerifiedOwner>();
    // Every outside call, retry, fan-out item and page walk of the request
    // ends by this deadline (504 past it) as it does when the caller hangs up.
    const host::runtime::ContextScope request_time(
        host::runtime::current_context().with_time(host::runtime::work_limits().request_timeout));
    // The key is checked before the body is even read, so a bad key wins over a bad body.
    const AuthenticatedKey key = authentication ? verified_caller(request, *authentication) : AuthenticatedKey{};
    std::optional<host::runtime::ContextScope> as_verified;
    if (authentication) {
      as_verified.emplace(
          host::runtime::current_context().counted_under(key.memory_owner).following(request.verified_owner));
      request.verified_owner->verified(key.memory_owner);
      // Admitted against the verified key's share before any of the route's
      // work: refused (503, Retry-After) while what it holds already fills
      // it, not after the route has done what it was asked.
      host::runtime::admit_work();
    }
    alignas(RouteArgs::Entry) unsigned char args_buffer[kArgsInPlace * sizeof(RouteArgs::Entry)];
    std::pmr::monotonic_buffer_resource args_arena(args_buffer, sizeof args_buffer);
    ArgumentsRead read(&args_arena, key);
    read_arguments(plan, request, embedded, read);
    // Parsed, a JSON body's text is read no more: it goes, and its room in
    // the budget with it, before the route copies what it takes out of the
    // parse (counted as the parse: a long text taken out gives its room in
    // the parse back), rather than being held beside both.
    if (parsed_once) request.give_back_body();
    // An operation with a time of its own has it from here, read from the
    // validated request (WorkContext::with_own_time).
    std::optional<host::runtime::ContextScope> own_time;
    if (const auto time = route->time_limit_for(read.args)) {
      own_time.emplace(host::runtime::current_context().with_own_time(*time));
    }
    return to_web_response(wrapper.write(read.args));
  }
};

}  // namespace

std::vector<ParamPlan> plan_parameters(const RouteHandler& route, const std::string& path) {
  const std::set<std::string> path_names = path_parameter_names(path);
  std::vector<ParamPlan> plan;
  plan.reserve(route.params().size());
  for (const Param& param : route.params()) {
    const record::Type type = param.type.value_or(record::Type::any());
    ParamPlan entry{param.name, ParamSource::kQuery, type, !param.default_value.has_value()};
    if (is_exposed_headers(type)) {
      entry.source = ParamSource::kHeaders;
      entry.required = false;
    } else if (type.kind() == Kind::kOpaque && type.opaque_name() == "Request") {
      entry.source = ParamSource::kRequest;
      entry.required = false;
    } else if (path_names.contains(param.name)) {
      entry.source = ParamSource::kPath;
      entry.required = true;
    } else if (record_holds_upload(type)) {
      entry.source = ParamSource::kForm;
    } else if (is_scalar(type)) {
      // Before the body check: an optional value is a union, yet fits a query string.
      entry.source = ParamSource::kQuery;
    } else if (is_body(type)) {
      entry.source = ParamSource::kBody;
    } else if (param.default_value) {
      entry.source = ParamSource::kDefault;
    } else {
      throw std::logic_error("parameter '" + param.name + "' of route '" + route.name() +
                             "' cannot be read from a request");
    }
    plan.push_back(std::move(entry));
  }
  std::size_t forms = 0;
  std::size_t bodies = 0;
  for (const auto& entry : plan) {
    forms += entry.source == ParamSource::kForm ? 1 : 0;
    bodies += entry.source == ParamSource::kBody ? 1 : 0;
  }
  if (forms > 1 || (forms == 1 && bodies > 0)) {
    throw std::logic_error("route '" + route.name() + "' reads its body both as a form and otherwise");
  }
  return plan;
}

bool parses_body(const std::vector<ParamPlan>& plan) noexcept {
  return std::any_of(plan.begin(), plan.end(), [](const ParamPlan& entry) {
    return entry.source == ParamSource::kBody || entry.source == ParamSource::kForm;
  });
}

web::Handler make_endpoint(RouteHandlerPtr route, std::vector<ParamPlan> plan,
                           std::shared_ptr<const AuthenticationSchema> authentication) {
  std::size_t bodies = 0;
  bool request_read = false;
  for (const auto& entry : plan) {
    bodies += entry.source == ParamSource::kBody ? 1 : 0;
    request_read = request_read || entry.source == ParamSource::kRequest || entry.source == ParamSource::kForm;
  }
  ResponseWrapper wrapper = HttpHandler::wrap_response(route);
  return Endpoint{std::move(route), std::move(wrapper), std::move(plan), std::move(authentication), bodies > 1,
                  bodies > 0 && !request_read};
}

json::Object describe_operation(const RouteHandler& route, const std::vector<ParamPlan>& plan,
                                const std::optional<record::Type>& response_model, const std::string& tag,
                                const std::string& operation_id, bool authenticated) {
  json::Object operation;
  if (!tag.empty()) operation["tags"] = json::Array{json::Value(tag)};
  operation["summary"] = summary_of(route.name());
  if (!operation_id.empty()) operation["operationId"] = operation_id;
  if (!route.doc().empty()) operation["description"] = route.doc();

  json::Array parameters;
  json::Object body_properties;
  json::Array body_required;
  std::optional<json::Value> body_schema;
  std::string body_media = "application/json";
  bool body_is_required = false;
  for (const auto& entry : plan) {
    const record::Type& type = entry.type;
    if (entry.source == ParamSource::kPath || entry.source == ParamSource::kQuery) {
      json::Object parameter{{"name", entry.name},
                             {"in", entry.source == ParamSource::kPath ? "path" : "query"},
                             {"required", entry.required}};
      if (auto schema = schema_of(type)) parameter["schema"] = std::move(*schema);
      parameters.push_back(std::move(parameter));
    } else if (entry.source == ParamSource::kBody || entry.source == ParamSource::kForm) {
      if (entry.source == ParamSource::kForm) body_media = "multipart/form-data";
      body_is_required = body_is_required || entry.required;
      auto schema = schema_of(type);
      body_properties[entry.name] = schema ? std::move(*schema) : json::Value(json::Object{});
      if (entry.required) body_required.emplace_back(entry.name);
      body_schema = body_properties[entry.name];
    }
  }
  if (!parameters.empty()) operation["parameters"] = std::move(parameters);
  if (!body_properties.empty()) {
    json::Value schema = body_properties.size() == 1
                             ? *body_schema
                             : json::Value(json::Object{{"type", "object"},
                                                        {"properties", std::move(body_properties)},
                                                        {"required", std::move(body_required)}});
    operation["requestBody"] = json::Object{{"required", body_is_required},
                                            {"content", json::Object{{body_media, json::Object{{"schema", schema}}}}}};
  }

  json::Object ok{{"description", "Successful Response"}};
  json::Value answer_schema = json::Object{};
  if (response_model) {
    if (auto schema = schema_of(*response_model)) answer_schema = std::move(*schema);
  }
  ok["content"] = json::Object{{"application/json", json::Object{{"schema", std::move(answer_schema)}}}};
  json::Object responses{{"200", std::move(ok)}};
  if (authenticated) responses["401"] = json::Object{{"description", "Invalid API key."}};
  responses["422"] = json::Object{{"description", "Validation Error"}};
  operation["responses"] = std::move(responses);
  operation["security"] = security_of(plan, authenticated);
  return operation;
}

}  // namespace vesk::handler
