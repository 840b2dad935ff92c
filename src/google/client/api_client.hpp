#pragma once
// A small client for Google's REST APIs, standing in for clients generated
// from discovery documents: an API is named by its discovery name and version,
// a method by its HTTP method and path template, and parameters are passed by
// their API names.
//
//   auto api = ApiClient::build("drive", "v3", credentials, http);
//   json::Value file = api.request(kFilesGet, {{"fileId", id}, {"fields", "*"}}).execute();
//
// Parameters: a name in the path template ("{fileId}") fills that segment,
// percent-encoded; "body" is the JSON request body; every other one is a query
// parameter, where null drops it, a list repeats it and booleans read
// "true"/"false". A non-2xx answer throws GoogleApiError with Google's status
// and message. A 401 makes the credential get a new token once, then the
// request is sent again.

#include "google/client/credentials.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::http {
class Client;
}

namespace vesk::google::client {

struct ApiDescription {
  std::string_view name;
  std::string_view version;
  std::string_view base_url;         // methods' paths are relative to it
  std::string_view upload_base_url;  // empty: the API takes no media uploads
};

// The Google APIs this program calls. std::invalid_argument for any other.
[[nodiscard]] const ApiDescription& find_api(std::string_view name, std::string_view version);

struct ApiMethod {
  std::string_view http_method;
  std::string_view path;  // "files/{fileId}"
};

// File content sent with a create or update. Simple or multipart in one
// request; resumable in chunks through an upload session.
struct MediaUpload {
  static constexpr std::size_t kDefaultChunkSize = 8 * 1024 * 1024;

  std::string data;
  std::string mimetype = "application/octet-stream";
  bool resumable = false;
  // Bytes per request of a resumable upload; Google wants a multiple of 256 KiB.
  std::size_t chunk_size = kDefaultChunkSize;
};

class ApiRequest;

class ApiClient {
 public:
  ApiClient(const ApiDescription& api, std::shared_ptr<Credentials> credentials, std::shared_ptr<http::Client> http);

  // find_api(name, version) with the credential.
  [[nodiscard]] static ApiClient build(std::string_view name, std::string_view version,
                                       std::shared_ptr<Credentials> credentials, std::shared_ptr<http::Client> http);

  [[nodiscard]] const ApiDescription& api() const noexcept { return *api_; }

  // A request of `method`; nothing is sent until it is executed.
  // std::invalid_argument for a missing path parameter or a parameter that has
  // no query form (an object).
  [[nodiscard]] ApiRequest request(const ApiMethod& method, json::Object params,
                                   std::optional<MediaUpload> media = std::nullopt) const;

  // The request for the page after `answer`, or none when `answer` has no
  // (or an empty) "nextPageToken".
  [[nodiscard]] std::optional<ApiRequest> list_next(const ApiRequest& previous, const json::Value& answer) const;

 private:
  friend class ApiRequest;
  const ApiDescription* api_;
  std::shared_ptr<Credentials> credentials_;
  std::shared_ptr<http::Client> http_;
};

class ApiRequest {
 public:
  [[nodiscard]] const std::string& http_method() const noexcept { return http_method_; }
  // The parameters as given, nulls dropped.
  [[nodiscard]] const json::Object& params() const noexcept { return params_; }
  // The real address with its query (for an upload, the upload address
  // without "uploadType").
  [[nodiscard]] std::string url() const;

  // Sends the request (with its media, if any) and answers Google's JSON; an
  // empty answer reads as {}.
  [[nodiscard]] json::Value execute() const;
  // The content itself ("alt=media"), as bytes.
  [[nodiscard]] std::string execute_media() const;

 private:
  friend class ApiClient;
  ApiRequest(ApiClient client, const ApiMethod& method, json::Object params, std::optional<MediaUpload> media);

  [[nodiscard]] json::Value execute_upload() const;

  ApiClient client_;
  std::string http_method_;
  std::string path_;  // filled in, relative to the base
  json::Object params_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::optional<json::Value> body_;
  std::optional<MediaUpload> media_;
};

}  // namespace vesk::google::client
