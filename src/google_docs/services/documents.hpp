#pragma once
// Docs API v1 documents: create, get and batchUpdate for one caller's
// credential. Callers pass the API's own parameter names ("documentId",
// "suggestionsViewMode", "body"); null entries are dropped, the answer comes
// back unchanged and Google's refusals pass through as GoogleApiError.

#include "google/services/base.hpp"
#include "json/json.hpp"

#include <memory>
#include <string_view>

namespace vesk::google_docs::services {

class GoogleDocsDocumentsService final : public google::services::GoogleServiceBase {
 public:
  static constexpr std::string_view name = "docs";
  static constexpr std::string_view version = "v1";

  GoogleDocsDocumentsService(const google::credentials::GoogleCredentials& credentials, std::shared_ptr<http::Client> http);

  [[nodiscard]] json::Value create_document(const json::Object& params) const;
  [[nodiscard]] json::Value get_document(const json::Object& params) const;
  [[nodiscard]] json::Value batch_update_document(const json::Object& params) const;
};

}  // namespace vesk::google_docs::services
