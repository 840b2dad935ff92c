#pragma once
// Whether the peer of the request being served is still there. Long blocking
// work (a database statement, a fan-out, a walk over pages) checks it now and
// then and stops for a requester that has hung up, instead of finishing work
// nobody will read.

#include "host/runtime/mutex.hpp"
#include "host/runtime/work_context.hpp"

#include <memory>
#include <optional>
#include <string>

namespace vesk::web {

// What every look at one request's peer shares, wherever it is taken (the
// request's fan-out items too, which may outlive it): the socket, whether the
// peer may be sent an interim answer and whether it was, and how far the
// request has come. Once its answer goes out no interim answer may, and once
// the request is over its socket may already serve the next one.
struct PresenceProbe {
  host::runtime::ThreadMutex mutex;
  int socket = -1;
  bool interim_allowed = false;
  bool interim_sent VESK_GUARDED_BY(mutex) = false;
  bool answering VESK_GUARDED_BY(mutex) = false;
  bool ended VESK_GUARDED_BY(mutex) = false;
  bool cut_by_stop VESK_GUARDED_BY(mutex) = false;
};

// The probe and the requester of one request, which live and go together.
struct ServedRequest;

class PeerPresence {
 public:
  // No requester (served in-process, or work no request started): never gone.
  PeerPresence() = default;
  explicit PeerPresence(std::shared_ptr<const host::runtime::Requester> requester)
      : requester_(std::move(requester)) {}

  // True once the peer has reset its connection (or, for a narrower scope's
  // requester, once the request's peer has). Never blocks; a peer first
  // looked at after its request is over is not gone.
  //
  // The end of the peer's stream alone does not make it gone: a client may
  // send its request, shut its side for writing and still read the answer.
  // A peer that closed altogether answers any byte with a reset, so when the
  // stream has ended an interim "102 Processing" (which an HTTP/1.1 client
  // must take and ignore) is sent once, and a later look sees the reset.
  [[nodiscard]] bool gone() const { return requester_ && requester_->hung_up(); }

 private:
  std::shared_ptr<const host::runtime::Requester> requester_;
};

// The peer of the request this work is done for: asked through the work's
// context, whose requester is the peer while the transport serves it.
[[nodiscard]] PeerPresence current_peer_presence();

// Set by the transport for as long as it serves one request on this fiber (or
// thread), before any byte of the answer is sent. `interim_allowed`: the peer
// speaks HTTP/1.1 (an HTTP/1.0 peer may not be sent an interim answer). It
// opens the request's work context, the one the endpoints narrow: the peer's
// presence as its requester (host::runtime::current_requester), named by
// `request_id` in every log line of its work, and `memory_owner` as the share
// its bytes count against.
class ServedPeer {
 public:
  explicit ServedPeer(int socket, bool interim_allowed = false,
                      host::runtime::MemoryOwner memory_owner = host::runtime::current_memory_owner(),
                      std::string request_id = {});
  // Ends the request: later looks at its peer see it present.
  ~ServedPeer();
  ServedPeer(const ServedPeer&) = delete;
  ServedPeer& operator=(const ServedPeer&) = delete;

  // Called before the answer's first byte is sent: no interim answer may go
  // out after it.
  void answering();
  // The stopping server closed the request's socket: that is no hang-up of
  // the caller, so the work is not stopped as one; the process's cut of all
  // work ends it, as cut by the stop. From any thread.
  void cut_by_stop();

 private:
  std::shared_ptr<ServedRequest> served_;
  std::optional<host::runtime::ContextScope> context_;
};

}  // namespace vesk::web
