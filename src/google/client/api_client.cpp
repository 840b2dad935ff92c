#include "google/client/api_client.hpp"

#include "google/client/endpoints.hpp"
#include "google/client/errors.hpp"
#include "host/crypto/random.hpp"
#include "host/runtime/detached_step.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "http/retry.hpp"
#include "http/url.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <exception>
#include <functional>
#include <array>
#include <stdexcept>

namespace vesk::google::client {
namespace {

constexpr std::array<ApiDescription, 5> kApis{{
    {"oauth2", "v2", "https://www.googleapis.com/oauth2/v2/", ""},
    {"admin", "directory_v1", "https://admin.googleapis.com/admin/directory/v1/", ""},
    {"drive", "v3", "https://www.googleapis.com/drive/v3/", "https://www.googleapis.com/upload/drive/v3/"},
    {"docs", "v1", "https://docs.googleapis.com/v1/", ""},
    {"gmail", "v1", "https://gmail.googleapis.com/gmail/v1/", "https://gmail.googleapis.com/upload/gmail/v1/"},
}};

// The query form of one parameter value; a list gives one entry per item.
void add_query_values(http::Params& query, const std::string& name, const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return;
    case boost::json::kind::string:
      query.emplace_back(name, std::string(value.as_string()));
      return;
    case boost::json::kind::bool_:
      query.emplace_back(name, value.as_bool() ? "true" : "false");
      return;
    case boost::json::kind::array:
      for (const auto& item : value.as_array()) {
        if (item.is_array() || item.is_object()) {
          throw std::invalid_argument("parameter '" + name + "' cannot hold nested lists or objects");
        }
        add_query_values(query, name, item);
      }
      return;
    case boost::json::kind::object:
      throw std::invalid_argument("parameter '" + name + "' cannot be an object");
    default:
      query.emplace_back(name, json::dump(value));
      return;
  }
}

std::string segment_text(const std::string& name, const json::Value& value) {
  if (value.is_string()) return std::string(value.as_string());
  if (value.is_number()) return json::dump(value);
  throw std::invalid_argument("path parameter '" + name + "' must be text or a number");
}

void expect_success(const http::Response& response) {
  if (!response.ok()) throw GoogleApiError::from_response(response);
}

json::Value json_answer(const http::Response& response) {
  expect_success(response);
  if (response.body.empty()) return json::Object{};
  try {
    return response.json();
  } catch (const json::ParseError&) {
    throw GoogleApiError(502, "Google answered with text that is not JSON");
  }
}

// Sends with the credential's token; a 401 gets one new token and one retry.
http::Response send_authorized(Credentials& credentials, http::Client& http, http::Request request) {
  std::string token = credentials.token_for_request(http);
  request.headers.set("Authorization", "Bearer " + token);
  http::Response response = http.perform(request);
  if (response.status == 401 && credentials.refresh_after_rejection(http, token)) {
    token = credentials.token_for_request(http);
    request.headers.set("Authorization", "Bearer " + token);
    response = http.perform(request);
  }
  return response;
}

http::BodySegment whole(std::shared_ptr<const std::string> bytes) {
  const std::size_t length = bytes->size();
  return {std::move(bytes), 0, length};
}

// The metadata part, the content (shared, not copied) and the closing line.
http::SegmentedBody multipart_related(const json::Value& metadata, const MediaUpload& media,
                                      const std::string& boundary) {
  auto head = std::make_shared<const std::string>("--" + boundary +
                                                  "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                                                  json::dump(metadata) + "\r\n--" + boundary +
                                                  "\r\nContent-Type: " + media.mimetype + "\r\n\r\n");
  auto tail = std::make_shared<const std::string>("\r\n--" + boundary + "--");
  return {{whole(std::move(head)), whole(media.data), whole(std::move(tail))},
          "multipart/related; boundary=\"" + boundary + "\""};
}

constexpr int kMaxLinkRedirects = 5;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads an answer whose body is content, turning an overflow into a clear error.
http::Response fetch_capped(const std::function<http::Response()>& send, std::size_t limit) {
  try {
    return send();
  } catch (const http::ResponseTooLargeError&) {
    throw GoogleApiError(502, "The file is larger than the download limit of " + std::to_string(limit) + " bytes",
                         "downloadTooLarge");
  }
}

// Resumes of one upload after a chunk failed, each after a pause twice the
// last: 1, 2, 4, 8 and 16 s, about half a minute in all.
constexpr int kUploadResumes = 5;

std::chrono::milliseconds upload_pause(int failures) {
  return std::chrono::seconds(1) * (1 << (failures - 1));
}

// The answers to a chunk after which the session lives on: server errors
// and too many requests.
bool upload_may_resume(int status) { return status >= 500 || status == 429; }

// The first byte Google has not stored yet, from a 308's "Range: bytes=0-N".
std::size_t next_offset(const http::Response& response) {
  const auto range = response.header("Range");
  if (!range) return 0;
  const auto dash = range->rfind('-');
  if (dash == std::string::npos) return 0;
  try {
    return static_cast<std::size_t>(std::stoull(range->substr(dash + 1))) + 1;
  } catch (const std::exception&) {
    throw GoogleApiError(502, "Google answered an upload chunk with an unreadable Range");
  }
}

// An open upload session keeps what it received at Google for days: one left
// half-way (a refused chunk, retries used up, the requester's end) is
// cancelled on the way out, whatever became of the requester. The DELETE is
// the user's like every other call of the session, so it carries the token too.
struct CancelUnlessDone {
  Credentials& credentials;
  http::Client& http;
  const std::string& session;
  int unwinding = std::uncaught_exceptions();
  ~CancelUnlessDone() {
    if (std::uncaught_exceptions() == unwinding) return;
    // Google ends an abandoned session on its own in time where this fails.
    host::runtime::try_detached("cancelling an upload session", [&] {
      http::Request cancel;
      cancel.method = "DELETE";
      cancel.url = session;
      cancel.timeout = host::runtime::kDetachedStepLimit;
      (void)send_authorized(credentials, http, std::move(cancel));
    });
  }
};

// The bytes of a resumable upload sent on its open session in chunks; a
// chunk lost to a server error or a broken connection is resumed from what
// Google says it holds.
class UploadSession {
 public:
  UploadSession(Credentials& credentials, http::Client& http, const std::string& url, const MediaUpload& media)
      : credentials_(credentials),
        http_(http),
        url_(url),
        media_(media),
        total_(media.data->size()),
        chunk_(media.chunk_size == 0 ? MediaUpload::kDefaultChunkSize : media.chunk_size) {}

  // Google's answer once the upload is done.
  json::Value send() {
    std::size_t offset = 0;
    int failures = 0;
    for (;;) {
      const std::size_t length = std::min(chunk_, total_ - offset);
      std::exception_ptr failure;
      std::optional<http::Response> answer = put(std::pair{offset, length}, failure);
      if (answer && answer->status == 308) {
        const std::size_t next = next_offset(*answer);
        // Google must move forward, or the loop would never end.
        if (next <= offset && length > 0) throw GoogleApiError(502, "Google accepted no bytes of an upload chunk");
        offset = within_upload(next);
        failures = 0;
        continue;
      }
      if (answer && !upload_may_resume(answer->status)) return json_answer(*answer);
      const http::Response held = ask_what_is_held(std::move(answer), failure, failures);
      if (held.status != 308) return json_answer(held);  // done, or the session is gone
      offset = within_upload(next_offset(held));
    }
  }

 private:
  // One PUT on the session: a chunk, or with no content the status query.
  // None (and `failure` set) when the connection broke or the call ran out of time.
  std::optional<http::Response> put(std::optional<std::pair<std::size_t, std::size_t>> range,
                                    std::exception_ptr& failure) {
    http::Request put;
    put.method = "PUT";
    put.url = url_;
    put.timeout = kMediaTimeout;
    if (range) {
      const auto [offset, length] = *range;
      put.body = http::SegmentedBody{{{media_.data, offset, length}}, media_.mimetype};
      put.headers.set("Content-Range", total_ == 0 ? std::string("bytes */0")
                                                   : "bytes " + std::to_string(offset) + "-" +
                                                         std::to_string(offset + length - 1) + "/" +
                                                         std::to_string(total_));
    } else {
      put.body = http::SegmentedBody{{}, media_.mimetype};
      put.headers.set("Content-Range", "bytes */" + std::to_string(total_));
    }
    try {
      return send_authorized(credentials_, http_, std::move(put));
    } catch (const http::TransportError&) {
      failure = std::current_exception();
    } catch (const http::TimeoutError&) {
      failure = std::current_exception();
    }
    return std::nullopt;
  }

  // After a chunk failed (`answer` a server error, or none and `failure`):
  // it lost at most that chunk, so Google is asked what it holds, after a
  // pause that doubles, until it answers. Its 308 says what it holds; any
  // other answer it may not resume after is the session's last. The chunk's
  // error is thrown once the resumes are used up or the requester cannot wait
  // for the next pause.
  http::Response ask_what_is_held(std::optional<http::Response> answer, std::exception_ptr failure, int& failures) {
    for (;;) {
      if (++failures > kUploadResumes || !http::caller_can_wait(upload_pause(failures))) {
        if (answer) expect_success(*answer);
        std::rethrow_exception(failure);
      }
      http::sleep_for(upload_pause(failures));
      failure = nullptr;
      answer = put(std::nullopt, failure);
      if (answer && (answer->status == 308 || !upload_may_resume(answer->status))) return *std::move(answer);
    }
  }

  // Where the next chunk starts: a 308 is never an answer to the last byte.
  [[nodiscard]] std::size_t within_upload(std::size_t next) const {
    if (next >= total_) throw GoogleApiError(502, "Google kept an upload open after receiving every byte");
    return next;
  }

  Credentials& credentials_;
  http::Client& http_;
  const std::string& url_;
  const MediaUpload& media_;
  const std::size_t total_;
  const std::size_t chunk_;
};

}  // namespace

bool is_google_host(std::string_view host) {
  const std::string name = lower(host);
  for (const std::string_view domain : {"googleapis.com", "google.com", "googleusercontent.com"}) {
    if (name == domain) return true;
    if (name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

const ApiDescription& find_api(std::string_view name, std::string_view version) {
  for (const auto& api : kApis) {
    if (api.name == name && api.version == version) return api;
  }
  throw std::invalid_argument("Unknown Google API: " + std::string(name) + " " + std::string(version));
}

ApiClient::ApiClient(const ApiDescription& api, std::shared_ptr<Credentials> credentials,
                     std::shared_ptr<http::Client> http)
    : api_(&api), credentials_(std::move(credentials)), http_(std::move(http)) {
  if (!credentials_ || !http_) throw std::invalid_argument("a Google API client needs a credential and an HTTP client");
}

ApiClient ApiClient::build(std::string_view name, std::string_view version, std::shared_ptr<Credentials> credentials,
                           std::shared_ptr<http::Client> http) {
  return ApiClient(find_api(name, version), std::move(credentials), std::move(http));
}

ApiRequest ApiClient::request(const ApiMethod& method, json::Object params, std::optional<MediaUpload> media) const {
  if (media && api_->upload_base_url.empty()) {
    throw std::invalid_argument("the " + std::string(api_->name) + " API takes no media uploads");
  }
  return ApiRequest(*this, method, std::move(params), std::move(media));
}

std::optional<ApiRequest> ApiClient::list_next(const ApiRequest& previous, const json::Value& answer) const {
  const auto* object = answer.if_object();
  const auto* token = object != nullptr ? object->if_contains("nextPageToken") : nullptr;
  if (token == nullptr || !token->is_string() || token->as_string().empty()) return std::nullopt;
  ApiRequest next = previous;
  next.params_["pageToken"] = *token;
  std::erase_if(next.query_, [](const auto& entry) { return entry.first == "pageToken"; });
  next.query_.emplace_back("pageToken", std::string(token->as_string()));
  return next;
}

std::string ApiClient::fetch_link(std::string_view url, std::chrono::milliseconds timeout) const {
  std::string current(url);
  std::string host;
  {
    const auto parsed = boost::urls::parse_uri(current);
    if (!parsed || parsed->scheme_id() != boost::urls::scheme::https || parsed->host().empty()) {
      throw GoogleApiError(502, "Google handed out a download link that is not an https address");
    }
    host = lower(parsed->host());
  }
  const bool send_token = is_google_host(host);
  bool refreshed = false;
  std::string token = send_token ? credentials_->token_for_request(*http_) : std::string();
  for (int hops = 0;;) {
    http::Request request;
    request.method = "GET";
    request.url = current;
    request.timeout = timeout;
    request.max_response_bytes = max_transfer_bytes_;
    if (send_token) request.headers.set("Authorization", "Bearer " + token);
    http::Response response = fetch_capped([&] { return http_->perform(request); }, max_transfer_bytes_);
    if (response.status == 401 && send_token && !refreshed) {
      refreshed = true;
      if (credentials_->refresh_after_rejection(*http_, token)) {
        token = credentials_->token_for_request(*http_);
        continue;
      }
    }
    const auto location = response.header("Location");
    if (response.status >= 300 && response.status < 400 && location) {
      if (++hops > kMaxLinkRedirects) throw GoogleApiError(502, "The download link redirected too often");
      const auto base = boost::urls::parse_uri(current).value();
      const auto reference = boost::urls::parse_uri_reference(*location);
      boost::urls::url next;
      if (!reference || !boost::urls::resolve(base, *reference, next) ||
          next.scheme_id() != boost::urls::scheme::https || lower(next.host()) != host) {
        throw GoogleApiError(502, "The download link redirected to another host");
      }
      next.remove_fragment();
      current = std::string(next.buffer());
      continue;
    }
    expect_success(response);
    return std::move(response.body);
  }
}

PageIterator::PageIterator(ApiClient client, ApiRequest first, host::runtime::PageWalk walk)
    : client_(std::move(client)), pending_(std::move(first)), walk_(walk) {}

std::optional<json::Value> PageIterator::next() {
  if (!pending_) return std::nullopt;
  walk_.next_page_or_refuse("Google listing");
  std::size_t bytes = 0;
  json::Value answer = pending_->execute(&bytes);
  walk_.add_bytes(bytes);
  const auto* object = answer.if_object();
  if (object == nullptr || object->empty()) {
    pending_.reset();
    return std::nullopt;
  }
  // A list method answers its items as a list member ("files", "comments", ...).
  for (const auto& member : *object) {
    if (const auto* items = member.value().if_array()) walk_.add_items(items->size());
  }
  pending_ = client_.list_next(*pending_, answer);
  return answer;
}

ApiRequest::ApiRequest(ApiClient client, const ApiMethod& method, json::Object params,
                       std::optional<MediaUpload> media)
    : client_(std::move(client)), http_method_(method.http_method), media_(std::move(media)) {
  for (const auto& entry : params) {
    if (!entry.value().is_null()) params_.emplace(entry.key(), entry.value());
  }
  // Fill the path template; the names used there leave the query.
  std::vector<std::string> in_path;
  const std::string_view tmpl = method.path;
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] != '{') {
      path_.push_back(tmpl[i++]);
      continue;
    }
    const auto close = tmpl.find('}', i);
    if (close == std::string_view::npos) throw std::invalid_argument("unclosed '{' in a Google API path");
    const std::string name(tmpl.substr(i + 1, close - i - 1));
    const auto* value = params_.if_contains(name);
    if (value == nullptr) throw std::invalid_argument("missing required parameter '" + name + "'");
    path_ += http::path_segment(segment_text(name, *value));
    in_path.push_back(name);
    i = close + 1;
  }
  for (const auto& entry : params_) {
    const std::string name(entry.key());
    if (name == "body") {
      body_ = entry.value();
    } else if (std::find(in_path.begin(), in_path.end(), name) == in_path.end()) {
      add_query_values(query_, name, entry.value());
    }
  }
}

std::string ApiRequest::url() const {
  const std::string_view base = media_ ? client_.api_->upload_base_url : client_.api_->base_url;
  return http::append_query(std::string(base) + path_, query_);
}

json::Value ApiRequest::execute(std::size_t* answer_bytes) const {
  if (media_) return execute_upload();
  http::Request request;
  request.method = http_method_;
  request.url = url();
  request.headers.set("Accept", "application/json");
  if (body_) request.body = http::JsonBody{*body_};
  request.timeout = kApiTimeout;
  const http::Response response = send_authorized(*client_.credentials_, *client_.http_, std::move(request));
  if (answer_bytes != nullptr) *answer_bytes = response.body.size();
  return json_answer(response);
}

std::string ApiRequest::execute_media(std::chrono::milliseconds timeout) const {
  http::Params query = query_;
  query.emplace_back("alt", "media");
  return fetch_bytes(http::append_query(std::string(client_.api_->base_url) + path_, query), timeout);
}

std::string ApiRequest::execute_content(std::chrono::milliseconds timeout) const { return fetch_bytes(url(), timeout); }

std::string ApiRequest::fetch_bytes(std::string address, std::chrono::milliseconds timeout) const {
  http::Request request;
  request.method = http_method_;
  request.url = std::move(address);
  if (body_) request.body = http::JsonBody{*body_};
  request.timeout = timeout;
  request.max_response_bytes = client_.max_transfer_bytes_;
  http::Response response = fetch_capped(
      [&] { return send_authorized(*client_.credentials_, *client_.http_, request); }, client_.max_transfer_bytes_);
  expect_success(response);
  return std::move(response.body);
}

json::Value ApiRequest::execute_upload() const {
  const MediaUpload& media = *media_;
  if (!media.data) throw std::invalid_argument("a media upload needs content");
  if (media.data->size() > client_.max_transfer_bytes_) {
    throw GoogleApiError(413, "The file is larger than the upload limit of " +
                                  std::to_string(client_.max_transfer_bytes_) + " bytes",
                         "uploadTooLarge");
  }
  if (!media.resumable) return upload_at_once();
  const std::string session = open_upload_session();
  const CancelUnlessDone cancel_unless_done{*client_.credentials_, *client_.http_, session};
  return UploadSession(*client_.credentials_, *client_.http_, session, media).send();
}

http::Request ApiRequest::upload_request(std::string_view upload_type) const {
  http::Request request;
  request.method = http_method_;
  request.headers.set("Accept", "application/json");
  request.timeout = kMediaTimeout;
  http::Params query = query_;
  query.emplace_back("uploadType", std::string(upload_type));
  request.url = http::append_query(std::string(client_.api_->upload_base_url) + path_, query);
  return request;
}

json::Value ApiRequest::upload_at_once() const {
  const MediaUpload& media = *media_;
  http::Request request = upload_request(body_ ? "multipart" : "media");
  if (body_) {
    request.body = multipart_related(*body_, media, "vesk_" + host::crypto::random_token(24));
  } else {
    request.body = http::SegmentedBody{{whole(media.data)}, media.mimetype};
  }
  return json_answer(send_authorized(*client_.credentials_, *client_.http_, std::move(request)));
}

std::string ApiRequest::open_upload_session() const {
  const MediaUpload& media = *media_;
  http::Request request = upload_request("resumable");
  request.body = http::JsonBody{body_.value_or(json::Object{})};
  request.headers.set("X-Upload-Content-Type", media.mimetype);
  request.headers.set("X-Upload-Content-Length", std::to_string(media.data->size()));
  const http::Response opened = send_authorized(*client_.credentials_, *client_.http_, std::move(request));
  expect_success(opened);
  auto session = opened.header("Location");
  if (!session || session->empty()) throw GoogleApiError(502, "Google opened an upload session without a Location");
  return *std::move(session);
}

}  // namespace vesk::google::client
