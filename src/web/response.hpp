#pragma once
// One web answer: status, header fields and either the whole body or a
// producer that writes it in chunks (sent with chunked transfer encoding).

#include "json/json.hpp"
#include "web/headers.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::web {

// Hands one chunk to the peer; false when the peer is gone and the producer
// should stop. Empty chunks are ignored.
using ChunkWriter = std::function<bool(std::string_view chunk)>;
// Writes the whole streamed body through the writer. Runs on the carrier that
// serves the request, after the status and headers have gone out; throwing
// aborts the connection, so the peer sees a truncated transfer, never a
// complete-looking one.
using StreamProducer = std::function<void(const ChunkWriter& write)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  StreamProducer stream;  // when set, `body` is not sent
  // A body made once and sent to many callers unchanged (a constant
  // document): when set, it is the body and `body` is empty. The transport
  // sends it from here, never copying it per request, and compresses it once
  // for every caller taking gzip.
  std::shared_ptr<const std::string> shared_body;

  [[nodiscard]] bool is_streaming() const noexcept { return static_cast<bool>(stream); }
  // The body's bytes, wherever they are held.
  [[nodiscard]] std::string_view body_text() const noexcept { return shared_body ? *shared_body : body; }
  // The body read as JSON; throws json::ParseError when it is not JSON.
  [[nodiscard]] json::Value json_body() const;
};

// Body bytes as they are; `media_type` (when given) becomes Content-Type, text
// types gaining "; charset=utf-8" unless they name a charset.
[[nodiscard]] Response plain_response(std::string body, int status = 200,
                                      std::optional<std::string> media_type = std::nullopt, Headers headers = {});
[[nodiscard]] Response text_response(std::string text, int status = 200, Headers headers = {});
[[nodiscard]] Response html_response(std::string html, int status = 200, Headers headers = {});
// Compact JSON (the one serializer) with Content-Type application/json.
[[nodiscard]] Response json_response(const json::Value& value, int status = 200, Headers headers = {});
// Empty body and a Location header. Characters that may not stand in a header
// or a URL are percent-encoded, so caller text can never split the header.
[[nodiscard]] Response redirect_response(std::string_view location, int status = 307, Headers headers = {});
// A download: the bytes with their type and `Content-Disposition: attachment`
// naming `filename` (RFC 6266; names outside plain ASCII as RFC 5987 filename*).
[[nodiscard]] Response file_response(std::string bytes, std::string content_type, std::string_view filename,
                                     Headers headers = {});
[[nodiscard]] Response streaming_response(StreamProducer producer, std::string content_type, int status = 200,
                                          Headers headers = {});
// The error shape of every failure answer: {"detail": detail}.
[[nodiscard]] Response error_response(int status, std::string_view detail, Headers headers = {});

// The Content-Disposition value `file_response` writes.
[[nodiscard]] std::string content_disposition(std::string_view disposition_type, std::string_view filename);

// The reason phrase of a status ("Not Found"), or "" for an unknown one.
[[nodiscard]] std::string_view reason_phrase(int status) noexcept;

}  // namespace vesk::web
