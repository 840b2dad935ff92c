#include "http/curl_client.hpp"

#include "host/runtime/requester_scope.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/mutex.hpp"
#include "http/curl_multi.hpp"
#include "http/errors.hpp"
#include "http/url.hpp"
#include "host/logging.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/rfc/ipv4_address_rule.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/url.hpp>
#include <curl/curl.h>

#include <cstring>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace vesk::http {
namespace {

using namespace std::string_view_literals;
using Clock = std::chrono::steady_clock;

// Enough for the server's carriers to keep one warm connection each.
constexpr long kMaxCachedConnections = 64;
// Handles kept for the next calls. Each fiber waiting on a call holds one, so
// a burst of a thousand calls needs a thousand; made and freed per call, they
// were a good part of a call's cost: a few KiB each, whose memory the heap
// gave back to the system between bursts and faulted in again at the next.
// As many as the executor keeps fibers at rest, for the same bursts.
constexpr std::size_t kMaxIdleHandles = 1024;
constexpr int kMaxRedirects = 10;
// libcurl may end a transfer a little before its CURLOPT_TIMEOUT_MS.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(50);

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl could not be initialised");
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The part of a URL that may appear in messages: host and port, never the
// path or query, which can carry tokens.
std::string host_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->encoded_host().empty()) return "an unusable URL";
  return std::string(parsed->encoded_host_and_port());
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

Origin origin_of(const boost::urls::url_view& url) {
  const std::string scheme = lower(url.scheme());
  std::string port(url.port());
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return {scheme, lower(url.encoded_host()), port};
}

bool is_http_url(const boost::urls::url_view& url) {
  const std::string scheme = lower(url.scheme());
  return (scheme == "http" || scheme == "https") && !url.encoded_host().empty();
}

void check_header(const std::string& name, const std::string& value) {
  const auto bad_name = name.empty() || name.find_first_of(":\r\n\0 \t"sv) != std::string::npos;
  if (bad_name) throw std::invalid_argument("outbound request has an invalid header name");
  if (value.find_first_of("\r\n\0"sv) != std::string::npos) {
    throw std::invalid_argument("outbound header \"" + name + "\" contains a line break");
  }
}

// A CURLOPT_CONNECT_TO entry sending connections for the host and port of
// `target` to `address`. Unlike CURLOPT_RESOLVE it leaves the shared DNS cache
// alone, and libcurl reuses a connection only for requests pinned alike.
std::string connect_to_entry(std::string_view target, const std::string& address) {
  std::string pinned;
  if (boost::urls::grammar::parse(address, boost::urls::ipv4_address_rule)) {
    pinned = address;
  } else if (boost::urls::grammar::parse(address, boost::urls::ipv6_address_rule)) {
    pinned = "[" + address + "]";
  } else {
    throw std::invalid_argument("outbound request has a connect address that is not an IP address");
  }
  const Origin origin = origin_of(boost::urls::parse_uri(target).value());
  return origin.host + ":" + origin.port + ":" + pinned + ":" + origin.port;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// DNS answers and TLS sessions shared by every handle of one client. The
// connection cache is not shared: libcurl's shared connection cache is not
// safe between concurrent threads (under a few hundred routes calling
// at once the heap was corrupted); each pooled handle keeps its own warm
// connections instead.
class Share {
 public:
  Share() : handle_(curl_share_init()) {
    if (handle_ == nullptr) throw std::runtime_error("libcurl share could not be created");
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(handle_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  [[nodiscard]] CURLSH* get() const noexcept { return handle_; }

 private:
  // libcurl calls these as a pair around its use of the shared data, a
  // locking the analysis cannot follow from one call to the other.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) VESK_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) VESK_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(self)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    return std::min(static_cast<std::size_t>(data), static_cast<std::size_t>(CURL_LOCK_DATA_LAST));
  }

  CURLSH* handle_;
  std::array<host::runtime::ThreadMutex, static_cast<std::size_t>(CURL_LOCK_DATA_LAST) + 1> mutexes_;
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

void append_line(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) throw std::bad_alloc();
  list.release();
  list.reset(next);
}

// One hop of a call: what goes on the wire for a single URL.
struct Hop {
  std::string method;
  std::string url;  // as the caller wrote it, before remapping
  Headers headers;
  const Body* body = nullptr;  // null: the body was dropped by a redirect
};

// Response headers arrive one line at a time; a status line starts a new set
// (an interim 100 Continue answer comes before the real one).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<Headers*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    *headers = Headers{};
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    headers->add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// Receives the body as decoded (libcurl undoes the content encoding first),
// so the limit bounds what is held, not what travelled.
struct BodySink {
  std::string* body;
  std::size_t limit;
  std::optional<std::size_t> keep;  // bytes wanted; the rest is not read
  host::runtime::Permit* held = nullptr;  // the body's room in the memory budget
  bool overflowed = false;
  bool kept_enough = false;
  host::runtime::PermitRefusal refused = host::runtime::PermitRefusal::none;
};

// Makes room for `length` more bytes, counted before it is taken; false when
// the memory budget refuses it.
bool make_room(BodySink& sink, std::size_t length) {
  std::string& body = *sink.body;
  if (body.size() + length <= body.capacity()) return true;
  // Doubling as a string does, but never past the answer's own limit.
  const std::size_t room =
      std::min(std::max(body.size() + length, 2 * body.capacity()), std::max(body.size() + length, sink.limit));
  if (room > sink.held->bytes()) {
    sink.refused = sink.held->try_grow(room - sink.held->bytes());
    if (sink.refused != host::runtime::PermitRefusal::none) return false;
  }
  body.reserve(room);
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t length = size * count;
  if (sink->keep && sink->body->size() + length >= *sink->keep) {
    sink->body->append(data, *sink->keep - sink->body->size());
    sink->kept_enough = true;
    return 0;  // libcurl stops reading and closes the connection
  }
  if (sink->body->size() + length > sink->limit) {
    sink->overflowed = true;
    return 0;  // libcurl aborts the transfer with a write error
  }
  if (!make_room(*sink, length)) return 0;
  sink->body->append(data, length);
  return length;
}

constexpr auto kRequesterLookEvery = std::chrono::milliseconds(100);

// Whether the requester of a call is still there, asked from libcurl's progress
// callback on whichever thread drives the call's transfer. Asking costs a look
// at the requester's socket, so it is asked at most every kRequesterLookEvery over
// the whole call, redirects included: the call looks once before it starts.
struct RequesterWatch {
  std::shared_ptr<host::runtime::Requester> requester;
  Clock::time_point next_look = Clock::now() + kRequesterLookEvery;
  bool left = false;
};

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* watch = static_cast<RequesterWatch*>(user);
  const auto now = Clock::now();
  if (now < watch->next_look) return 0;
  watch->next_look = now + kRequesterLookEvery;
  // A stopping process cuts its work as a hang-up does (its time is no end).
  const auto reason = watch->requester->stop_reason();
  if (reason != host::runtime::StopReason::hung_up && reason != host::runtime::StopReason::shutdown) return 0;
  // libcurl ends the transfer and closes its connection: the service is not
  // kept sending to nobody, and the waiting fiber is free at once.
  watch->left = true;
  return 1;
}

// Walks a SegmentedBody for libcurl's read callback, from the start on every
// transfer (a redirect that keeps the body sends it again). libcurl reads
// nothing before it has a connection, so a transfer that found no descriptor
// and is started again still finds the reader at the start.
struct SegmentReader {
  const SegmentedBody* body = nullptr;
  std::size_t segment = 0;
  std::size_t offset = 0;
};

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* reader = static_cast<SegmentReader*>(user);
  const std::size_t room = size * count;
  std::size_t written = 0;
  while (written < room && reader->segment < reader->body->segments.size()) {
    const BodySegment& segment = reader->body->segments[reader->segment];
    const std::size_t left = segment.length - reader->offset;
    const std::size_t take = std::min(left, room - written);
    std::memcpy(buffer + written, segment.bytes->data() + segment.offset + reader->offset, take);
    written += take;
    reader->offset += take;
    if (reader->offset == segment.length) {
      ++reader->segment;
      reader->offset = 0;
    }
  }
  return written;
}

// What libcurl sends as one hop's body; lives until its transfer ends.
struct OutboundBody {
  std::string payload;
  std::string content_type;
  Mime mime;
  bool has_payload = false;
  SegmentReader segment_reader;
};

// Turns the caller's body into what libcurl sends.
void read_body(CURL* handle, const Body& body, OutboundBody& out) {
  std::visit(
      [&](const auto& given) {
        using T = std::decay_t<decltype(given)>;
        if constexpr (std::is_same_v<T, JsonBody>) {
          out.payload = json::dump(given.value);
          out.content_type = "application/json";
          out.has_payload = true;
        } else if constexpr (std::is_same_v<T, FormBody>) {
          out.payload = form_encode(given.fields);
          out.content_type = "application/x-www-form-urlencoded";
          out.has_payload = true;
        } else if constexpr (std::is_same_v<T, RawBody>) {
          out.payload = given.data;
          out.content_type = given.content_type;
          out.has_payload = true;
        } else if constexpr (std::is_same_v<T, SegmentedBody>) {
          for (const auto& segment : given.segments) {
            if (!segment.bytes || segment.offset + segment.length > segment.bytes->size()) {
              throw std::invalid_argument("outbound body segment lies outside its bytes");
            }
          }
          out.segment_reader.body = &given;
          out.content_type = given.content_type;
        } else if constexpr (std::is_same_v<T, MultipartBody>) {
          out.mime.reset(curl_mime_init(handle));
          if (!out.mime) throw std::bad_alloc();
          for (const MultipartPart& part : given.parts) {
            curl_mimepart* field = curl_mime_addpart(out.mime.get());
            curl_mime_name(field, part.name.c_str());
            curl_mime_data(field, part.data.data(), part.data.size());
            if (part.filename) curl_mime_filename(field, part.filename->c_str());
            if (!part.content_type.empty()) curl_mime_type(field, part.content_type.c_str());
          }
        }
      },
      body);
}

// The hop's method, with its body when it has one.
void set_method_and_body(CURL* handle, const Hop& hop, OutboundBody& body) {
  if (body.segment_reader.body != nullptr) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.segment_reader.body->size()));
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(handle, CURLOPT_READDATA, &body.segment_reader);
    if (hop.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (body.mime) {
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, body.mime.get());
    if (hop.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (body.has_payload || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
    // A body-carrying method without a body still sends Content-Length: 0;
    // some services refuse the request otherwise.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.payload.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.payload.data());
    if (hop.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
}

// The header lines libcurl sends for the hop: the caller's, and the ones
// that keep libcurl from adding its own.
Slist header_lines(const Hop& hop, const OutboundBody& body, const std::string& user_agent) {
  Slist lines;
  for (const auto& [name, value] : hop.headers) {
    // The multipart boundary is chosen by the transport, so only it can name the type.
    if (body.mime && same_header_name(name, "Content-Type")) continue;
    append_line(lines, value.empty() ? name + ";" : name + ": " + value);
  }
  if (!body.mime && !hop.headers.contains("Content-Type")) {
    // An empty value stops libcurl from labelling every POST as a form.
    append_line(lines, "Content-Type:" + (body.content_type.empty() ? "" : " " + body.content_type));
  }
  if (!user_agent.empty() && !hop.headers.contains("User-Agent")) {
    append_line(lines, "User-Agent: " + user_agent);
  }
  // Waiting for "100 Continue" costs a round trip, or a second with servers that never send it.
  if (!hop.headers.contains("Expect")) append_line(lines, "Expect:");
  return lines;
}

// Looks at the requester every so often while the transfer runs, so a hang-up
// ends it at once rather than at its timeout.
void watch_requester(CURL* handle, RequesterWatch& watch, std::chrono::milliseconds timeout) {
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &watch);
  // A transfer waiting for the service's next byte is otherwise not looked
  // at again before its timeout; under a speed limit libcurl looks every
  // second. At under one byte a second for all of its time the transfer
  // would time out then anyway.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(timeout).count())));
}

// What a finished transfer ended with: the answer, or the error that tells
// the caller why there is none.
Response transfer_result(CURL* handle, CURLcode code, Response response, const Hop& hop, const Request& request,
                         const std::string& target, const BodySink& sink, const RequesterWatch& watch) {
  if (watch.left) host::runtime::throw_requester_stopped(*watch.requester);
  if (sink.refused != host::runtime::PermitRefusal::none) host::runtime::throw_permit_refusal(sink.refused);
  if (sink.overflowed) {
    const std::string message =
        hop.method + " " + host_of(hop.url) + " answered more than " + std::to_string(sink.limit) + " bytes";
    if (request.max_response_bytes) throw ResponseTooLargeError(message);
    host::logger("http")->warn("{}, the limit of {}; the answer was refused", message, kMaxResponseBytesSetting);
    throw ResponseOverCapError(message + " (decoded), more than " + std::string(kMaxResponseBytesSetting) +
                               " allows; the answer was refused");
  }
  // Bytes of the request written so far: none when the connection was never
  // made, so the service cannot have acted on it.
  long sent = 0;
  curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &sent);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    throw TimeoutError(hop.method + " " + host_of(hop.url) + " timed out (connect limit " +
                           std::to_string(request.connect_timeout.count()) + " ms, total " +
                           std::to_string(request.timeout.count()) + " ms)",
                       sent > 0);
  }
  // Stopped on purpose once the caller had the bytes it wanted.
  const bool kept_enough = code == CURLE_WRITE_ERROR && sink.kept_enough;
  if (code != CURLE_OK && !kept_enough) {
    std::string message = hop.method + " " + host_of(hop.url);
    if (target != hop.url) message += " (via " + host_of(target) + ")";
    throw TransportError(message + " failed: " + curl_easy_strerror(code), sent > 0);
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace

struct CurlClient::Impl {
  Impl(UpstreamRemap r, std::string agent, std::size_t max_bytes)
      : remap(std::move(r)), user_agent(std::move(agent)), max_response_bytes(max_bytes) {}
  ~Impl() {
    // Every easy handle must be gone before the share can be released.
    for (CURL* handle : idle) curl_easy_cleanup(handle);
  }

  CURL* acquire() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    CURL* handle = curl_easy_init();
    if (handle == nullptr) throw std::runtime_error("libcurl handle could not be created");
    return handle;
  }

  void release(CURL* handle) {
    {
      std::lock_guard lock(pool_mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  // `connect_to`: a CURLOPT_CONNECT_TO entry, or empty.
  Response transfer(CURL* handle, const Hop& hop, const Request& request, const std::string& connect_to,
                    std::chrono::milliseconds remaining, RequesterWatch& watch);
  // The handle reset and pointed at `target` (the remapped URL), with the
  // call's limits; `timeout`: its CURLOPT_TIMEOUT_MS.
  void set_connection(CURL* handle, const std::string& target, const Request& request,
                      std::chrono::milliseconds timeout);

  // A fiber's transfer runs on the client's loop threads while the fiber is suspended; a
  // plain thread (the command line, a worker's consumer) blocks in libcurl.
  // `timeout`: the handle's CURLOPT_TIMEOUT_MS.
  CURLcode run(CURL* handle, std::chrono::milliseconds timeout) {
    if (!host::runtime::on_fiber()) return curl_easy_perform(handle);
    std::call_once(multi_made, [this] { multi = std::make_unique<CurlMulti>(); });
    return static_cast<CURLcode>(multi->perform(handle, timeout));
  }

  UpstreamRemap remap;
  std::string user_agent;
  std::size_t max_response_bytes;
  Share share;
  host::runtime::ThreadMutex pool_mutex;
  std::vector<CURL*> idle VESK_GUARDED_BY(pool_mutex);
  std::once_flag multi_made;
  // Declared last, so it goes first of the members, before the share its
  // connections used.
  std::unique_ptr<CurlMulti> multi;
};

Response CurlClient::Impl::transfer(CURL* handle, const Hop& hop, const Request& request,
                                    const std::string& connect_to, std::chrono::milliseconds remaining,
                                    RequesterWatch& watch) {
  const std::string target = remap.apply(hop.url);
  const std::chrono::milliseconds timeout(std::max<long long>(1, remaining.count()));
  set_connection(handle, target, request, timeout);
  if (watch.requester) watch_requester(handle, watch, timeout);

  Response response;
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  response.held.reservation = host::runtime::Permit(host::runtime::HeldFor::outside_answer);
  BodySink sink{&response.body, request.max_response_bytes.value_or(max_response_bytes), request.keep_response_bytes,
                &response.held.reservation};
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);

  OutboundBody body;
  if (hop.body != nullptr) read_body(handle, *hop.body, body);
  set_method_and_body(handle, hop, body);
  const Slist headers = header_lines(hop, body, user_agent);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  Slist connect_to_lines;
  if (!connect_to.empty()) {
    append_line(connect_to_lines, connect_to);
    curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to_lines.get());
  }

  const CURLcode code = run(handle, timeout);
  return transfer_result(handle, code, std::move(response), hop, request, target, sink, watch);
}

void CurlClient::Impl::set_connection(CURL* handle, const std::string& target, const Request& request,
                                      std::chrono::milliseconds timeout) {
  // Also drops the previous call's pin: pooled handles carry nothing over.
  curl_easy_reset(handle);
  curl_easy_setopt(handle, CURLOPT_SHARE, share.get());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // gzip is what every service speaks; offering brotli too lets a server pick
  // an encoder whose default setting costs it half a millisecond even for a
  // tiny answer (cpp-httplib's, which the loopback fakes run on, does).
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, kMaxCachedConnections);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(1, request.connect_timeout.count())));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
}

CurlClient::CurlClient(UpstreamRemap remap, std::string user_agent, std::size_t max_response_bytes) {
  check_header("User-Agent", user_agent);
  init_curl_once();
  impl_ = std::make_unique<Impl>(std::move(remap), std::move(user_agent), max_response_bytes);
}

CurlClient::~CurlClient() = default;

std::string CurlClient::remap_url(std::string_view url) const { return impl_->remap.apply(url); }

Response CurlClient::perform(const Request& request) {
  for (const auto& [name, value] : request.headers) check_header(name, value);
  if (request.method.empty() || request.method.find_first_of(" \t\r\n") != std::string::npos) {
    throw std::invalid_argument("outbound request has an invalid method");
  }

  Hop hop{request.method, append_query(request.url, request.query), request.headers, &request.body};
  {
    auto parsed = boost::urls::parse_uri(hop.url);
    if (!parsed || !is_http_url(*parsed)) throw TransportError(hop.method + " to a URL that is not absolute http(s)");
  }
  // The pin belongs to the host first asked for; a redirect elsewhere is looked up as usual.
  const std::string connect_to =
      request.connect_address ? connect_to_entry(impl_->remap.apply(hop.url), *request.connect_address) : std::string();

  const auto started = Clock::now();
  // A call never outlasts the request it is made for: its own limit is cut
  // to what is left of the requester's time, and none is made once that is gone.
  const auto requester = host::runtime::current_requester();
  const host::runtime::Deadline requester_deadline = requester ? requester->deadline() : host::runtime::Deadline();
  const bool requester_ends_first = requester_deadline.before(started + request.timeout);
  const auto deadline = requester_deadline.cap(started + request.timeout);
  if (requester && requester->stopped()) host::runtime::throw_requester_stopped(*requester);
  RequesterWatch watch{requester};
  CURL* handle = impl_->acquire();
  struct Lease {
    Impl& impl;
    CURL* handle;
    ~Lease() { impl.release(handle); }
  } lease{*impl_, handle};

  for (int redirects = 0;; ++redirects) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      if (requester_ends_first) host::runtime::throw_requester_stopped(*requester);
      throw TimeoutError(hop.method + " " + host_of(hop.url) + " timed out (total " +
                             std::to_string(request.timeout.count()) + " ms)",
                         /*request_sent=*/redirects > 0);
    }
    Response response;
    try {
      response = impl_->transfer(handle, hop, request, connect_to, remaining, watch);
    } catch (const TimeoutError&) {
      // The requester's time ran out, not the call's own: the request ends (504).
      if (requester_ends_first && Clock::now() >= deadline - kDeadlineSlack) host::runtime::throw_requester_stopped(*requester);
      throw;
    }
    if (const auto log = host::logger("http"); log->should_log(spdlog::level::debug)) {
      log->debug("{} {} -> {} in {} ms", hop.method, host_of(hop.url), response.status,
                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    }

    if (!request.follow_redirects || !is_redirect(response.status)) return response;
    const auto location = response.header("Location");
    if (!location || location->empty()) return response;
    if (redirects >= kMaxRedirects) {
      throw TransportError(hop.method + " " + host_of(hop.url) + " failed: more than " +
                               std::to_string(kMaxRedirects) + " redirects",
                           /*request_sent=*/true);
    }

    // Resolved against the address the caller wrote, so a relative Location
    // stays on the real host and is remapped like any other URL.
    const boost::urls::url_view current = boost::urls::parse_uri(hop.url).value();
    auto reference = boost::urls::parse_uri_reference(*location);
    boost::urls::url next;
    if (!reference || !boost::urls::resolve(current, *reference, next) || !is_http_url(next)) {
      throw TransportError(hop.method + " " + host_of(hop.url) + " failed: unusable redirect location",
                           /*request_sent=*/true);
    }
    next.remove_fragment();

    const bool to_get = (response.status == 303 && hop.method != "HEAD") ||
                        ((response.status == 301 || response.status == 302) && hop.method == "POST");
    if (to_get) {
      hop.method = "GET";
      hop.body = nullptr;
      hop.headers.remove("Content-Type");
      hop.headers.remove("Content-Length");
    }
    // Credentials meant for one origin must not travel to another.
    if (origin_of(current) != origin_of(next)) {
      hop.headers.remove("Authorization");
      hop.headers.remove("Proxy-Authorization");
      hop.headers.remove("Cookie");
    }
    hop.url = std::string(next.buffer());
  }
}

}  // namespace vesk::http
