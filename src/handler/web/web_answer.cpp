#include "handler/web/web_answer.hpp"

#include <utility>
#include <variant>

namespace vesk::handler {
namespace {

web::Headers to_headers(const HeaderList& list) {
  web::Headers headers;
  for (const auto& [name, value] : list) headers.add(name, value);
  return headers;
}

web::Response stream_answer(StreamingAnswer answer) {
  web::Headers headers = to_headers(answer.headers);
  if (answer.producer) {
    if (answer.filename) headers.set("Content-Disposition", web::content_disposition("attachment", *answer.filename));
    return web::streaming_response(
        [producer = std::move(answer.producer)](const web::ChunkWriter& write) {
          producer([&write](std::string_view chunk) { return write(chunk); });
        },
        std::move(answer.content_type), answer.status, std::move(headers));
  }
  std::string bytes = answer.bytes.value_or(std::string());
  if (answer.filename) {
    web::Response response =
        web::file_response(std::move(bytes), std::move(answer.content_type), *answer.filename, std::move(headers));
    response.status = answer.status;
    return response;
  }
  return web::plain_response(std::move(bytes), answer.status, std::move(answer.content_type), std::move(headers));
}

// Each kind of answer as the web response that carries it.
struct ToWebResponse {
  web::Response operator()(JsonAnswer&& answer) const { return web::json_response(answer.content, answer.status); }
  web::Response operator()(JsonText&& answer) const {
    // What json_response gives for the same envelope.
    return web::plain_response(std::move(answer.body), answer.status, "application/json");
  }
  web::Response operator()(SharedJsonText&& answer) const {
    web::Response response = web::plain_response({}, answer.status, "application/json");
    response.shared_body = std::move(answer.body);
    return response;
  }
  web::Response operator()(RedirectAnswer&& answer) const { return web::redirect_response(answer.url, answer.status); }
  web::Response operator()(StreamingAnswer&& answer) const { return stream_answer(std::move(answer)); }
};

}  // namespace

web::Response to_web_response(WrappedAnswer answer) { return std::visit(ToWebResponse{}, std::move(answer)); }

web::Response to_web_response(WrittenAnswer answer) { return std::visit(ToWebResponse{}, std::move(answer)); }

}  // namespace vesk::handler
