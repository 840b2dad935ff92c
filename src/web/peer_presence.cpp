#include "web/peer_presence.hpp"

#include "host/runtime/requester_scope.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

namespace vesk::web {
namespace {

constexpr std::string_view kProcessing = "HTTP/1.1 102 Processing\r\n\r\n";

bool peer_gone(PresenceProbe& probe) {
  // Held while the socket is looked at, so the request cannot end (and the
  // socket pass to the connection's next request) in between.
  std::lock_guard lock(probe.mutex);
  if (probe.ended || probe.cut_by_stop || probe.socket < 0) return false;
  pollfd p{probe.socket, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  if ((p.revents & POLLRDHUP) != 0 && probe.interim_allowed && !probe.interim_sent && !probe.answering) {
    probe.interim_sent = true;
    (void)::send(probe.socket, kProcessing.data(), kProcessing.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return false;
}

// A slot for one more descriptor of the request's socket, while the request
// lasts. Held while the slot is taken: whoever counts the connection's
// descriptors outlives the request, not its fan-out items, which may ask
// after it is over; those get none. `take` may lock the server's state
// under the probe's lock, so nothing may lock a probe under that.
host::runtime::DescriptorSlot socket_slot_while_served(PresenceProbe& probe,
                                                       const std::function<host::runtime::DescriptorSlot()>& take) {
  std::lock_guard lock(probe.mutex);
  if (probe.ended || probe.cut_by_stop) return {};
  return take();
}

}  // namespace

// Everything one request's presence needs, in one allocation: the probe, and
// the requester that asks it (the request's fan-out items may hold either after
// the request is over).
struct ServedRequest {
  ServedRequest(int socket, std::string request_id, std::function<host::runtime::DescriptorSlot()> take_slot)
      : take_socket_slot(std::move(take_slot)),
        requester([this] { return peer_gone(probe); }, {}, std::move(request_id), socket,
                  take_socket_slot ? std::function<host::runtime::DescriptorSlot()>(
                                         [this] { return socket_slot_while_served(probe, take_socket_slot); })
                                   : std::function<host::runtime::DescriptorSlot()>{}) {}

  PresenceProbe probe;
  const std::function<host::runtime::DescriptorSlot()> take_socket_slot;
  host::runtime::Requester requester;
};

namespace {

// A request's state nobody holds any more, kept for the next request this
// thread serves so that serving one costs no allocation.
thread_local std::shared_ptr<ServedRequest> spare_served;

// Whether `served` is held by `holders` owners at most and so by nobody
// else, who would need a copy of one of them to get a hold: then no other
// thread can be looking at it. The fence pairs with the release of the last
// other owner, so what it did is seen here.
bool held_only_here(const std::shared_ptr<ServedRequest>& served, long holders) {
  if (served.use_count() > holders) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

std::shared_ptr<ServedRequest> fresh_served(int socket, bool interim_allowed, std::string request_id,
                                            std::function<host::runtime::DescriptorSlot()> take_slot) {
  std::shared_ptr<ServedRequest> served;
  if (spare_served) {
    served = std::move(spare_served);
    // Made anew where it stands, as a new one would be: the last request's
    // requester may have seen its peer hang up.
    std::destroy_at(served.get());
    std::construct_at(served.get(), socket, std::move(request_id), std::move(take_slot));
  } else {
    served = std::make_shared<ServedRequest>(socket, std::move(request_id), std::move(take_slot));
  }
  served->probe.socket = socket;
  // Nobody else holds it yet: the lock is free, and keeps the analysis whole.
  std::lock_guard lock(served->probe.mutex);
  served->probe.interim_allowed = interim_allowed;
  return served;
}

}  // namespace

PeerPresence current_peer_presence() { return PeerPresence(host::runtime::current_requester()); }

ServedPeer::ServedPeer(int socket, bool interim_allowed, host::runtime::MemoryOwner memory_owner,
                       std::string request_id, std::function<host::runtime::DescriptorSlot()> socket_slot)
    : served_(fresh_served(socket, interim_allowed, std::move(request_id), std::move(socket_slot))),
      memory_owner_(memory_owner) {}

host::runtime::WorkContext ServedPeer::context() const {
  return {.requester = std::shared_ptr<host::runtime::Requester>(served_, &served_->requester),
          .memory_owner = memory_owner_};
}

ServedPeer::~ServedPeer() {
  if (!served_) return;  // handed on
  if (held_only_here(served_, 1)) {
    // Nobody can look at the probe any more, so it needs no end mark and the
    // state serves this thread's next request.
    if (!spare_served) spare_served = std::move(served_);
    return;
  }
  std::lock_guard lock(served_->probe.mutex);
  served_->probe.ended = true;
}

void ServedPeer::allow_interim() {
  std::lock_guard lock(served_->probe.mutex);
  served_->probe.interim_allowed = true;
}

void ServedPeer::cut_by_stop() {
  std::lock_guard lock(served_->probe.mutex);
  served_->probe.cut_by_stop = true;
}

// Unchecked: the write without the lock is safe only while nobody else holds
// the probe, which the analysis cannot see.
void ServedPeer::answering() VESK_NO_THREAD_SAFETY_ANALYSIS {
  // Held here and by the route's context alone, nobody else is looking at the probe.
  if (held_only_here(served_, 2)) {
    served_->probe.answering = true;
    return;
  }
  std::lock_guard lock(served_->probe.mutex);
  served_->probe.answering = true;
}

}  // namespace vesk::web
