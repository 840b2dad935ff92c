#include "google_mail/helpers/labels.hpp"

#include "google_mail/helpers/emails.hpp"
#include "google_mail/helpers/errors.hpp"
#include "google_mail/requests/labels.hpp"
#include "google_mail/services/labels.hpp"

#include <algorithm>
#include <cctype>

namespace vesk::google_mail::helpers {
namespace {

json::Value lower_or_null(const std::optional<std::string>& colour) {
  if (!colour || colour->empty()) return nullptr;
  std::string lower = *colour;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return json::Value(lower);
}

}  // namespace

std::optional<json::Object> label_color(const std::optional<std::string>& bgcolor,
                                        const std::optional<std::string>& textcolor) {
  if (!bgcolor && !textcolor) return std::nullopt;
  return json::Object{{"backgroundColor", lower_or_null(bgcolor)}, {"textColor", lower_or_null(textcolor)}};
}

json::Value list_labels(const services::GoogleMailLabelsService& service) {
  return guarded(kErrorPrefix, [&] { return service.list_labels(); });
}

json::Value create_labels(const requests::CreateLabelsRequest& request,
                          const services::GoogleMailLabelsService& service) {
  json::Object params{{"name", request.name},
                      {"labelListVisibility", or_null(request.label_list_visibility)},
                      {"messageListVisibility", or_null(request.message_list_visibility)},
                      {"type", or_null(request.type)}};
  if (auto color = label_color(request.bgcolor, request.textcolor)) params["color"] = std::move(*color);
  return service.create_labels(params);
}

json::Value get_label_details(const requests::GetLabelDetailsRequest& request,
                              const services::GoogleMailLabelsService& service) {
  return guarded(kErrorPrefix, [&] { return service.get_label_details(request.label_id); });
}

json::Value modify_labels(const requests::ModifyLabelsRequest& request,
                          const services::GoogleMailLabelsService& service) {
  return guarded("", [&] {
    json::Object params{{"name", or_null(request.name)},
                        {"label_list_visibility", or_null(request.label_list_visibility)},
                        {"message_list_visibility", or_null(request.message_list_visibility)},
                        {"type", or_null(request.type)}};
    if (auto color = label_color(request.bgcolor, request.textcolor)) params["color"] = std::move(*color);
    return service.modify_labels(request.label_id, params);
  });
}

json::Value delete_labels(const requests::DeleteLabelRequest& request,
                          const services::GoogleMailLabelsService& service) {
  return guarded(kErrorPrefix, [&] { return service.delete_label(request.label_id); });
}

}  // namespace vesk::google_mail::helpers
