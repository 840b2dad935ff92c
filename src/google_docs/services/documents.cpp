#include "google_docs/services/documents.hpp"

namespace vesk::google_docs::services {
namespace {

using google::client::ApiMethod;

constexpr ApiMethod kDocumentsCreate{"POST", "documents"};
constexpr ApiMethod kDocumentsGet{"GET", "documents/{documentId}"};
constexpr ApiMethod kDocumentsBatchUpdate{"POST", "documents/{documentId}:batchUpdate"};

}  // namespace

GoogleDocsDocumentsService::GoogleDocsDocumentsService(const google::credentials::GoogleCredentials& credentials,
                                                       std::shared_ptr<http::Client> http)
    : GoogleServiceBase(credentials, std::move(http), name, version) {}

json::Value GoogleDocsDocumentsService::create_document(const json::Object& params) const {
  return service().request(kDocumentsCreate, filter_none_params(params)).execute();
}

json::Value GoogleDocsDocumentsService::get_document(const json::Object& params) const {
  return service().request(kDocumentsGet, filter_none_params(params)).execute();
}

json::Value GoogleDocsDocumentsService::batch_update_document(const json::Object& params) const {
  return service().request(kDocumentsBatchUpdate, filter_none_params(params)).execute();
}

}  // namespace vesk::google_docs::services
