#pragma once
// Whether the peer of the request being served is still there. Long blocking
// work (a database statement, a fan-out, a walk over pages) checks it now and
// then and stops for a requester that has hung up, instead of finishing work
// nobody will read.

#include "host/runtime/mutex.hpp"
#include "host/runtime/work_context.hpp"

#include <functional>
#include <memory>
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
  bool interim_allowed VESK_GUARDED_BY(mutex) = false;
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

// One request the transport serves, from its head to its answer. It opens
// the request's work context once, when the head is in: the peer's presence
// as its requester (host::runtime::current_requester), named by `request_id`
// in every log line of its work, and `memory_owner` as the share its bytes
// count against. Every job the transport starts for the request (the check
// of its head, the decoding of its body, its route) runs in context(), the
// one the endpoints narrow. `interim_allowed`: the peer speaks HTTP/1.1 (an
// HTTP/1.0 peer may not be sent an interim answer). `socket_slot` counts a
// descriptor of the socket that a wait of the request watches it through
// (Requester::socket_slot); it is called only until the request ends.
class ServedPeer {
 public:
  explicit ServedPeer(int socket, bool interim_allowed = false,
                      host::runtime::MemoryOwner memory_owner = host::runtime::current_memory_owner(),
                      std::string request_id = {},
                      std::function<host::runtime::DescriptorSlot()> socket_slot = {});
  // Ends the request: later looks at its peer see it present.
  ~ServedPeer();
  // Handed from the thread that read the head to the route that serves it.
  ServedPeer(ServedPeer&& other) noexcept = default;
  ServedPeer& operator=(ServedPeer&&) = delete;
  ServedPeer(const ServedPeer&) = delete;
  ServedPeer& operator=(const ServedPeer&) = delete;

  // The request's context, for a job of the request to open
  // (host::runtime::ContextScope) wherever it runs.
  [[nodiscard]] host::runtime::WorkContext context() const;
  // The transport's look at the head verified `owner`: the request's work
  // counts against it from here on.
  void counted_under(host::runtime::MemoryOwner owner) noexcept { memory_owner_ = owner; }

  // From now on the peer may be sent an interim answer (it speaks HTTP/1.1).
  // The transport allows it once the route runs: before, it may write to the
  // socket itself (a "100 Continue", a refusal), and nothing may come between.
  void allow_interim();
  // Called before the answer's first byte is sent: no interim answer may go
  // out after it.
  void answering();
  // The stopping server closed the request's socket: that is no hang-up of
  // the caller, so the work is not stopped as one; the process's cut of all
  // work ends it, as cut by the stop. From any thread.
  void cut_by_stop();

 private:
  std::shared_ptr<ServedRequest> served_;
  host::runtime::MemoryOwner memory_owner_;
};

}  // namespace vesk::web
