#include "probe_plugin.hpp"

#include "handler/decorators.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/model.hpp"
#include "handler/plugin.hpp"
#include "handler/response/pagination_meta.hpp"
#include "handler/route_result.hpp"
#include "host/errors.hpp"
#include "record/input_file.hpp"
#include "record/typed_record.hpp"
#include "web/request.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::server::testing {
namespace {

using handler::BaseRequestModel;
using handler::ExposedDefaultHeaders;
using handler::make_route;
using handler::param;

struct EchoRequest : BaseRequestModel {
  std::string name;
  std::int64_t count = 1;
  std::vector<std::string> tags;

  static const record::RecordType& record_type() {
    static const auto type = record::Record<EchoRequest>("EchoRequest")
                                 .description("Echo request model.")
                                 .base<BaseRequestModel>()
                                 .field(&EchoRequest::name, "name", {.min_length = 1})
                                 .field(&EchoRequest::count, "count", {.default_value = 1, .ge = 1, .le = 100})
                                 .field(&EchoRequest::tags, "tags", {.default_value = json::Array{}})
                                 .build();
    return *type;
  }
};

struct UploadRequest : BaseRequestModel {
  record::InputFile file;
  std::optional<std::string> note;

  static const record::RecordType& record_type() {
    static const auto type = record::Record<UploadRequest>("UploadRequest")
                                 .description("Upload request model.")
                                 .base<BaseRequestModel>()
                                 .field(&UploadRequest::file, "file")
                                 .field(&UploadRequest::note, "note", {.default_value = nullptr})
                                 .build();
    return *type;
  }
};

json::Array catalogue() {
  json::Array items;
  const char* kinds[] = {"fruit", "tool", "fruit", "toy"};
  for (int i = 0; i < 4; ++i) {
    items.push_back(json::Object{{"itemId", i + 1}, {"itemKind", kinds[i]}, {"displayName", "item " + std::to_string(i + 1)}});
  }
  return items;
}

class ProbePlugin final : public handler::Plugin {
 public:
  explicit ProbePlugin(const PluginContext& context)
      : handler::Plugin({kProbePlugin, "1.0.0", "Serving test plugin", ""}, context.router) {
    auto& r = *router();
    r.post("/echo")(make_route(
        "echo", "Echo the request.",
        [](const ExposedDefaultHeaders& headers, const EchoRequest& request) {
          json::Array tags;
          for (const auto& tag : request.tags) tags.emplace_back(tag);
          return json::Value(json::Object{{"itemName", request.name},
                                          {"itemCount", request.count},
                                          {"itemTags", std::move(tags)},
                                          {"userAgent", headers.user_agent ? json::Value(*headers.user_agent) : nullptr}});
        },
        {param("headers"), param("request")}));

    r.post("/items")(make_route(
        "list_items", "List catalogue items.",
        [](const ExposedDefaultHeaders&, const EchoRequest&) { return json::Value(catalogue()); },
        {param("headers"), param("request")}));

    r.get("/whoami")(make_route(
        "whoami", "The caller's headers as the route sees them.",
        [](const ExposedDefaultHeaders& headers) {
          auto text = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
          return json::Value(json::Object{{"hasKey", !headers.x_api_key.empty()},
                                          {"authorization", text(headers.authorization)},
                                          {"integration", text(headers.x_vesk_integration)},
                                          {"forwardedFor", text(headers.x_forwarded_for)}});
        },
        {param("headers")}));

    r.post("/upload")(make_route(
        "upload", "Describe an uploaded file.",
        [](const ExposedDefaultHeaders&, const UploadRequest& request) {
          const std::string bytes = request.file.file().read();
          std::uint64_t sum = 0;
          for (const unsigned char c : bytes) sum = sum * 131 + c;
          return json::Value(json::Object{
              {"fileName", request.file.filename() ? json::Value(*request.file.filename()) : nullptr},
              {"contentType", request.file.content_type() ? json::Value(*request.file.content_type()) : nullptr},
              {"size", static_cast<std::int64_t>(bytes.size())},
              {"checksum", std::to_string(sum)},
              {"note", request.note ? json::Value(*request.note) : nullptr}});
        },
        {param("headers"), param("request")}));

    r.post("/paged")(make_route(
        "paged", "A page of items with its paging meta.",
        [](const ExposedDefaultHeaders&, const EchoRequest& request) {
          json::Array items = catalogue();
          items.resize(static_cast<std::size_t>(std::min<std::int64_t>(request.count, 4)));
          return std::pair<json::Array, handler::PaginationMeta>(std::move(items), {1, request.count, 4});
        },
        {param("headers"), param("request")}));

    r.get("/go")(handler::mark_public(make_route(
        "go", "Send the browser elsewhere.",
        [](const std::string& to) { return handler::RedirectAnswer{"https://example.com/landing?from=" + to, 302}; },
        {param("to", "probe")})));

    r.get("/download")(make_route(
        "download", "Stream a file of the asked size.",
        [](const ExposedDefaultHeaders&, std::int64_t size) {
          handler::StreamingAnswer answer;
          answer.filename = "probe.bin";
          answer.producer = [size](const handler::ChunkWriter& write) {
            std::string chunk;
            for (std::int64_t at = 0; at < size;) {
              chunk.clear();
              for (int i = 0; i < 65536 && at < size; ++i, ++at) chunk += download_byte(static_cast<std::size_t>(at));
              if (!write(chunk)) return;
            }
          };
          return answer;
        },
        {param("headers"), param("size")}));

    r.post("/accept")(make_route(
        "accept", "Queue work and answer 202.",
        [](const ExposedDefaultHeaders&) {
          return handler::WebAnswer{202, "application/json", R"({"jobId":"j-1","queuedAt":"now"})", {}};
        },
        {param("headers")}));

    r.get("/public-info")(handler::mark_public(make_route(
        "public_info", "Public information.", [] { return json::Value(json::Object{{"serverName", "probe"}}); })));

    r.get("/things/{thing_id}")(make_route(
        "get_thing", "One thing by number.",
        [](const ExposedDefaultHeaders&, std::int64_t thing_id) {
          if (thing_id == 404) throw host::NotFoundException("Thing not found");
          return json::Value(json::Object{{"thingId", thing_id}});
        },
        {param("headers"), param("thing_id")}));

    // Like an OAuth callback: reads the raw request's query itself.
    r.get("/callback")(handler::mark_public(std::make_shared<handler::RouteHandler>(
        "callback", "Read the query of the request.",
        std::vector<handler::Param>{{"request", record::Type::opaque("Request"), std::nullopt}}, std::nullopt,
        [](const handler::RouteArgs& args) -> handler::RouteResult {
          const web::Request* request = *args.find("request")->get<const web::Request*>();
          return json::Value(json::Object{{"stateValue", request->query_params.value_or("state", "")}});
        })));

    r.post("/explode")(make_route(
        "explode", "Fail unexpectedly.",
        [](const ExposedDefaultHeaders&) -> json::Value { throw std::runtime_error("secret-token-in-message"); },
        {param("headers")}));
  }
};

}  // namespace

char download_byte(std::size_t index) { return static_cast<char>('a' + (index * 7 + index / 251) % 26); }

void add_probe_plugin(PluginList& plugins) {
  plugins.add(kProbePlugin, [](const PluginContext& context) { return std::make_shared<ProbePlugin>(context); });
}

}  // namespace vesk::server::testing
