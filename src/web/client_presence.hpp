#pragma once
// Whether the peer of the request being served is still there. Long blocking
// work (a database statement) checks it now and then and stops for a caller
// that has hung up, instead of finishing work nobody will read.

namespace vesk::web {

class ClientPresence {
 public:
  // No known peer (served in-process): never gone.
  ClientPresence() = default;
  explicit ClientPresence(int socket) : socket_(socket) {}

  // True once the peer has closed or reset its connection. Never blocks; the
  // request's own socket stays open until its answer is sent, so a probe taken
  // on the serving thread stays valid for the whole request.
  [[nodiscard]] bool gone() const;

 private:
  int socket_ = -1;
};

// The probe for the request this fiber (or thread) is serving (the transport sets it).
[[nodiscard]] ClientPresence current_client_presence();

// Set by the transport for as long as it serves one request on this fiber.
class ServingClient {
 public:
  explicit ServingClient(int socket);
  ~ServingClient();
  ServingClient(const ServingClient&) = delete;
  ServingClient& operator=(const ServingClient&) = delete;

 private:
  int previous_;
};

}  // namespace vesk::web
