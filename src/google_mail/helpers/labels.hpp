#pragma once
// The label operations: one label-service call each, Gmail's answer unchanged.

#include "json/json.hpp"

#include <optional>
#include <string>

namespace vesk::google_mail::requests {
struct CreateLabelsRequest;
struct GetLabelDetailsRequest;
struct ModifyLabelsRequest;
struct DeleteLabelRequest;
}  // namespace vesk::google_mail::requests

namespace vesk::google_mail::services {
class GoogleMailLabelsService;
}

namespace vesk::google_mail::helpers {

// {"backgroundColor", "textColor"}, each lower-cased, null when absent or
// empty; none when both are absent.
[[nodiscard]] std::optional<json::Object> label_color(const std::optional<std::string>& bgcolor,
                                                      const std::optional<std::string>& textcolor);

// Failures: GmailValueError "An error occurred: ...".
[[nodiscard]] json::Value list_labels(const services::GoogleMailLabelsService& service);
// Failures pass through unchanged.
[[nodiscard]] json::Value create_labels(const requests::CreateLabelsRequest& request,
                                        const services::GoogleMailLabelsService& service);
// Failures: GmailValueError "An error occurred: ...".
[[nodiscard]] json::Value get_label_details(const requests::GetLabelDetailsRequest& request,
                                            const services::GoogleMailLabelsService& service);
// Sends only the properties the caller gave, under the keys "name",
// "label_list_visibility", "message_list_visibility", "type" and "color".
// Failures: GmailValueError carrying the failure's own text.
[[nodiscard]] json::Value modify_labels(const requests::ModifyLabelsRequest& request,
                                        const services::GoogleMailLabelsService& service);
// Failures: GmailValueError "An error occurred: ...".
[[nodiscard]] json::Value delete_labels(const requests::DeleteLabelRequest& request,
                                        const services::GoogleMailLabelsService& service);

}  // namespace vesk::google_mail::helpers
