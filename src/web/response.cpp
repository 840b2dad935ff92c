#include "web/response.hpp"

#include "web/header_params.hpp"
#include "web/target.hpp"

namespace vesk::web {
namespace {

std::string with_charset(std::string media_type) {
  if (media_type.starts_with("text/") && parse_header_value(media_type).params.find("charset") == nullptr) {
    media_type += "; charset=utf-8";
  }
  return media_type;
}

}  // namespace

json::Value Response::json_body() const { return json::parse(body_text()); }

Response plain_response(std::string body, int status, std::optional<std::string> media_type, Headers headers) {
  Response response{status, std::move(headers), std::move(body), {}, {}};
  if (media_type && !response.headers.contains("content-type")) {
    response.headers.add("content-type", with_charset(std::move(*media_type)));
  }
  return response;
}

Response text_response(std::string text, int status, Headers headers) {
  return plain_response(std::move(text), status, "text/plain", std::move(headers));
}

Response html_response(std::string html, int status, Headers headers) {
  return plain_response(std::move(html), status, "text/html", std::move(headers));
}

Response json_response(const json::Value& value, int status, Headers headers) {
  return plain_response(json::dump(value), status, "application/json", std::move(headers));
}

Response redirect_response(std::string_view location, int status, Headers headers) {
  Response response{status, std::move(headers), {}, {}, {}};
  // Reserved characters keep their URL meaning; anything else (blanks, control
  // characters, non-ASCII) is escaped, an existing escape is left alone.
  response.headers.set("location", percent_encode(location, ":/%#?=@[]!$&'()*+,;"));
  return response;
}

std::string content_disposition(std::string_view disposition_type, std::string_view filename) {
  const std::string quoted = percent_encode(filename, "/");
  if (quoted == filename) return std::string(disposition_type) + "; filename=\"" + std::string(filename) + "\"";
  return std::string(disposition_type) + "; filename*=utf-8''" + quoted;
}

Response file_response(std::string bytes, std::string content_type, std::string_view filename, Headers headers) {
  Response response = plain_response(std::move(bytes), 200, std::move(content_type), std::move(headers));
  response.headers.set("content-disposition", content_disposition("attachment", filename));
  return response;
}

Response streaming_response(StreamProducer producer, std::string content_type, int status, Headers headers) {
  Response response = plain_response({}, status, std::move(content_type), std::move(headers));
  response.stream = std::move(producer);
  return response;
}

Response error_response(int status, std::string_view detail, Headers headers) {
  json::Object body;
  body["detail"] = json::String(detail);
  return json_response(body, status, std::move(headers));
}

std::string_view reason_phrase(int status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace vesk::web
