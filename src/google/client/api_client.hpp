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
#include "google/client/endpoints.hpp"
#include "host/runtime/page_walk.hpp"
#include "json/json.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::http {
class Client;
struct Request;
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

// Largest file content moved in one piece, up or down, unless the settings
// say otherwise: beyond it a request fails clearly instead of exhausting memory.
inline constexpr std::size_t kDefaultMaxTransferBytes = 100 * 1024 * 1024;

// File content sent with a create or update. Simple or multipart in one
// request; resumable in chunks through an upload session, where a chunk lost
// to a server error or a broken connection is sent again from what the
// session holds (asked with Google's status query), after pauses that double,
// and a session given up is cancelled. The content is
// shared, not copied: an uploaded file's bytes go out from where the upload
// left them.
struct MediaUpload {
  static constexpr std::size_t kDefaultChunkSize = 8 * 1024 * 1024;

  // Content held by this upload alone.
  [[nodiscard]] static std::shared_ptr<const std::string> own(std::string bytes) {
    return std::make_shared<const std::string>(std::move(bytes));
  }

  std::shared_ptr<const std::string> data;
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

  // Byte limit of media moved by this client (kDefaultMaxTransferBytes unless
  // changed): uploads beyond it are refused with 413 before anything is sent,
  // downloads are cut off with 502.
  void set_max_transfer_bytes(std::size_t limit) noexcept { max_transfer_bytes_ = limit; }
  [[nodiscard]] std::size_t max_transfer_bytes() const noexcept { return max_transfer_bytes_; }

  // The content behind an absolute link Google handed out (a download
  // operation's "downloadUri"). Only https; the bearer token goes only to
  // Google's own hosts; a redirect is followed only on the same host (a
  // redirect elsewhere fails rather than leak or drop the credential
  // silently); a 401 gets one token refresh. The caller's `timeout` (the
  // plugin states it in its own time-out message) and the transfer limit.
  [[nodiscard]] std::string fetch_link(std::string_view url, std::chrono::milliseconds timeout) const;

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
  std::size_t max_transfer_bytes_ = kDefaultMaxTransferBytes;
};

// True for hosts that belong to Google's APIs and content servers, which may
// see the user's bearer token.
[[nodiscard]] bool is_google_host(std::string_view host);

class ApiRequest {
 public:
  [[nodiscard]] const std::string& http_method() const noexcept { return http_method_; }
  // The parameters as given, nulls dropped.
  [[nodiscard]] const json::Object& params() const noexcept { return params_; }
  // The real address with its query (for an upload, the upload address
  // without "uploadType").
  [[nodiscard]] std::string url() const;

  // Sends the request (with its media, if any) and answers Google's JSON; an
  // empty answer reads as {}. `answer_bytes`, when given, gets the size of
  // the answer's text.
  [[nodiscard]] json::Value execute(std::size_t* answer_bytes = nullptr) const;
  // The content itself ("alt=media"), as bytes, within `timeout`.
  [[nodiscard]] std::string execute_media(std::chrono::milliseconds timeout = kMediaTimeout) const;
  // The answer's bytes as they come, for methods whose answer is content
  // rather than JSON (files.export, which refuses "alt=media"), within `timeout`.
  [[nodiscard]] std::string execute_content(std::chrono::milliseconds timeout = kMediaTimeout) const;

 private:
  friend class ApiClient;
  ApiRequest(ApiClient client, const ApiMethod& method, json::Object params, std::optional<MediaUpload> media);

  [[nodiscard]] json::Value execute_upload() const;
  // The upload request to the upload address, with `upload_type` added to the query.
  [[nodiscard]] http::Request upload_request(std::string_view upload_type) const;
  // The content (and metadata, if any) sent in one request.
  [[nodiscard]] json::Value upload_at_once() const;
  // Opens a resumable session with the metadata; answers the session's address.
  [[nodiscard]] std::string open_upload_session() const;
  // The bytes answered at `address` for this request, within `timeout` and
  // the transfer limit.
  [[nodiscard]] std::string fetch_bytes(std::string address, std::chrono::milliseconds timeout) const;

  ApiClient client_;
  std::string http_method_;
  std::string path_;  // filled in, relative to the base
  json::Object params_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::optional<json::Value> body_;
  std::optional<MediaUpload> media_;
};

}  // namespace vesk::google::client

namespace vesk::google::client {

// The pages of a list method, fetched one at a time as they are asked for:
// each next request comes from list_next of the previous one, and an empty
// answer or one without a next token ends the walk. Its readers count or
// pick from the whole listing, so one longer than its walk may read is
// refused (host::runtime::PageCapReached) rather than cut: by default a walk
// keeping what it reads, whose items are the entries of the pages' lists; a
// reader that only counts hands in host::runtime::PageWalk::counting(). No
// page is read once the caller has left or run out of time
// (host::runtime::RequesterStopped).
class PageIterator {
 public:
  PageIterator(ApiClient client, ApiRequest first, host::runtime::PageWalk walk = {});

  // The next non-empty page, or none when the listing is over. Errors of a
  // page's request pass to the caller at the step that fetches it.
  [[nodiscard]] std::optional<json::Value> next();

 private:
  ApiClient client_;
  std::optional<ApiRequest> pending_;
  host::runtime::PageWalk walk_;
};

}  // namespace vesk::google::client
