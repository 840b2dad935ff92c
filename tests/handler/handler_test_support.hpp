#pragma once
// A plugin handler that records what the base asks of it, and a request record derived
// from BaseRequestModel.

#include "handler/interface.hpp"
#include "handler/model.hpp"
#include "record/typed_record.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vesk::handler::testing {

class RecordingHandler : public HttpHandler {
 public:
  using HttpHandler::HttpHandler;

  std::shared_ptr<const SchemaExtractor> get_schema_extractor() const override {
    ++extractor_requests;
    return extractor;
  }
  void handle_routing(const std::string& prefix, const std::shared_ptr<Router>& router) override {
    routed.emplace_back(prefix, router);
  }

  std::shared_ptr<const SchemaExtractor> extractor = std::make_shared<BaseSchemaExtractor>();
  mutable int extractor_requests = 0;
  std::vector<std::pair<std::string, std::shared_ptr<Router>>> routed;
};

struct SearchRequest : BaseRequestModel {
  std::string query;

  static const record::RecordType& record_type() {
    static const auto type = record::Record<SearchRequest>("SearchRequest")
                                 .description("Search.")
                                 .base<BaseRequestModel>()
                                 .field(&SearchRequest::query, "query", {.default_value = ""})
                                 .build();
    return *type;
  }
};

inline SearchRequest search_request(const char* json_text) {
  return record::from_json<SearchRequest>(json::parse(json_text));
}

}  // namespace vesk::handler::testing
