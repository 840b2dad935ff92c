#pragma once
// Whether the peer of the request being served is still there. Long blocking
// work (a database statement, a fan-out, a walk over pages) checks it now and
// then and stops for a caller that has hung up, instead of finishing work
// nobody will read.

#include <atomic>
#include <memory>

namespace vesk::host::queue {
class CallerScope;
}

namespace vesk::web {

// What one request's probes share: whether the peer may be sent an interim
// answer, and whether it was.
struct PresenceProbe {
  bool allowed = false;
  std::atomic<bool> sent = false;  // probes run on the request's fan-out threads too
};

class ClientPresence {
 public:
  // No known peer (served in-process): never gone.
  ClientPresence() = default;
  explicit ClientPresence(int socket, PresenceProbe* probe = nullptr) : socket_(socket), probe_(probe) {}

  // True once the peer has reset its connection. Never blocks; the request's
  // own socket stays open until its answer is sent, so a probe taken on the
  // serving thread stays valid for the whole request.
  //
  // The end of the peer's stream alone does not make it gone: a client may
  // send its request, shut its side for writing and still read the answer.
  // A peer that closed altogether answers any byte with a reset, so when the
  // stream has ended an interim "102 Processing" (which an HTTP/1.1 client
  // must take and ignore) is sent once, and a later look sees the reset.
  [[nodiscard]] bool gone() const;

 private:
  int socket_ = -1;
  PresenceProbe* probe_ = nullptr;
};

// The probe for the request this fiber (or thread) is serving (the transport sets it).
[[nodiscard]] ClientPresence current_client_presence();

// Set by the transport for as long as it serves one request on this fiber (or
// thread), before any byte of the answer is sent. `interim_allowed`: the peer
// speaks HTTP/1.1 (an HTTP/1.0 peer may not be sent an interim answer). The
// request's work, wherever it runs, sees the peer's presence as its caller's
// (host::queue::current_caller).
class ServingClient {
 public:
  explicit ServingClient(int socket, bool interim_allowed = false);
  ~ServingClient();
  ServingClient(const ServingClient&) = delete;
  ServingClient& operator=(const ServingClient&) = delete;

 private:
  friend ClientPresence current_client_presence();

  int socket_;
  ServingClient* previous_;
  PresenceProbe probe_;
  // After probe_, which its check reads.
  std::unique_ptr<host::queue::CallerScope> caller_;
};

}  // namespace vesk::web
