#pragma once
// The base of every Google API service class: it turns a Google credential
// into a client of one API, named by the concrete service's discovery name and
// version. Services keep nothing between calls; one is made per request.

#include "google/client/api_client.hpp"
#include "json/json.hpp"

#include <memory>
#include <string_view>

namespace vesk::http {
class Client;
}

namespace vesk::google::credentials {
class GoogleCredentials;
}

namespace vesk::google::services {

// Base class for Google services.
class GoogleServiceBase {
 public:
  virtual ~GoogleServiceBase() = default;

  [[nodiscard]] const client::ApiClient& service() const noexcept { return service_; }
  [[nodiscard]] client::ApiClient& service() noexcept { return service_; }

  // `params` without the entries whose value is null, order kept; nothing
  // below the top level is looked at. The caller's map is unchanged.
  [[nodiscard]] static json::Object filter_none_params(const json::Object& params);

 protected:
  // Asks `credentials` once for its Google credential and builds the client of
  // the API `name` `version`; failures of either pass to the caller.
  GoogleServiceBase(const credentials::GoogleCredentials& credentials, std::shared_ptr<http::Client> http,
                    std::string_view name, std::string_view version);

 private:
  client::ApiClient service_;
};

// One Google API for one request, for a route that needs no service class of
// its own: GoogleService(credentials, http, "admin", "directory_v1").
class GoogleService final : public GoogleServiceBase {
 public:
  GoogleService(const credentials::GoogleCredentials& credentials, std::shared_ptr<http::Client> http, std::string_view name,
                std::string_view version)
      : GoogleServiceBase(credentials, std::move(http), name, version) {}
};

}  // namespace vesk::google::services
