#pragma once
// The checks the transport starts on a client key a head names, before its
// route's own check. Private to the HTTP transport's connection files.
//
// A head that names a key no check verified lately, whose address has no
// room left and the claims on such names none either (web/head_claim.hpp),
// would be refused however real its key: a key not seen since the server
// started, or one of a platform that was quiet, met the first minute of an
// attack that fills those pools. So its key is checked at once, with the
// app's key check (App::key_check: the store, behind its cache of recent
// answers, on the store lane from a fiber), while the head waits within its
// time; verified, its bytes are held on that key's share as a key verified
// lately has them.
//
// What one name costs is one look-up: heads naming the same key while it is
// checked share its check, and a name the check refused is not looked up
// again for kRefusedFor. What names nobody issued cost together is bounded:
// at most kAtOnce names are checked at once (running, or waiting for the
// store lane); a head naming another is held as any name no check verified
// is (its claim or its address, as they have room). A head arriving with its
// key already sent at once costs no more than its route's own check would.

#include "web/app.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace vesk::host::runtime {
class Executor;
}

namespace vesk::web::http_transport {

class KeyLookups {
 public:
  // Tells whether the key was verified (false: refused, or its check failed).
  using Done = std::function<void(bool verified)>;

  // Names checked at once at most, whichever heads name them: half the store
  // lane's threads by default, so the key checks of routes keep the rest.
  static constexpr std::size_t kAtOnce = 16;
  // How long a name the check refused is not looked up again, as long as the
  // store's answers for a key are kept; and how many such names are kept
  // (then forgotten all at once).
  static constexpr std::chrono::seconds kRefusedFor{5};
  static constexpr std::size_t kRefusedKept = 4096;

  KeyLookups();
  ~KeyLookups();
  KeyLookups(const KeyLookups&) = delete;
  KeyLookups& operator=(const KeyLookups&) = delete;

  // What ask did.
  enum class Asked : std::uint8_t {
    verified_lately,  // a check verified it meanwhile: nothing to wait for
    waits,            // `done` will be called
    not_checked,      // refused within kRefusedFor, or kAtOnce other names are being checked
  };

  // Checks `key` with `check` on a carrier of `executor`, or joins the check
  // of it under way; `done` is then called once, on that carrier, with the
  // verdict (a verified key is remembered as verified before the check
  // counts as over, one refused is forgotten), or at once, with false, when
  // the executor has no room for the job. `done` is called only when this
  // answers `waits`.
  [[nodiscard]] Asked ask(std::string_view key, const std::shared_ptr<const KeyCheck>& check,
                          host::runtime::Executor& executor, Done done);

 private:
  struct State;
  // Shared with the checks under way, which may end after the server does.
  std::shared_ptr<State> state_;
};

}  // namespace vesk::web::http_transport
