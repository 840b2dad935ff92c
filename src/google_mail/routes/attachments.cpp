#include "common/content_type.hpp"
#include "google/service_route.hpp"
#include "google_mail/requests/attachments.hpp"
#include "google_mail/routes/groups.hpp"
#include "google_mail/routes/route_doc.hpp"
#include "google_mail/services/attachments.hpp"
#include "handler/decorators.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "host/crypto/base64.hpp"
#include "host/errors.hpp"
#include "utils/mime_table.hpp"

#include <chrono>
#include <string>

namespace vesk::google_mail::routes {
namespace {

// The bytes of Gmail's base64url "data"; 502 when the answer holds none that
// decodes, since then Gmail sent what it should not.
std::string attachment_bytes(const json::Value& answer) {
  const auto* object = answer.if_object();
  const auto* data = object != nullptr ? object->if_contains("data") : nullptr;
  if (data == nullptr || !data->is_string()) throw host::VeskException("Gmail's attachment answer holds no data", 502);
  try {
    return host::crypto::base64url_decode(data->as_string());
  } catch (const host::crypto::DecodeError&) {
    throw host::VeskException("Gmail's attachment data is not base64url", 502);
  }
}

// "<message id>_<milliseconds now><extension of the detected type>". The web
// layer writes it into Content-Disposition encoded, so no caller text can
// break out of the header.
std::string download_name(const std::string& message_id, const std::string& mime_type) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return message_id + "_" + std::to_string(now) + utils::extension_for_mime_type(mime_type).value_or("");
}

}  // namespace

void add_attachment_routes(handler::Router& router, const google::RouteDeps& deps) {
  (void)router.post("/get_attachment")(handler::exclude_from_mcp(handler::make_route(
      "get_attachment", "Download attachment by ID.",
      [deps](const requests::GetAttachmentsRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const json::Value answer = google::service_for<services::GoogleMailAttachmentsService>(deps, http_headers)
                                       .get_attachment(request.message_id, request.attachment_id);
        std::string bytes = attachment_bytes(answer);
        handler::StreamingAnswer download;
        download.content_type = common::content_mime_type(bytes);
        download.filename = download_name(request.message_id, download.content_type);
        download.bytes = std::move(bytes);
        return handler::RouteResult(std::move(download));
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}, record::Type::any())));
}

}  // namespace vesk::google_mail::routes
