#pragma once
// The client keys a check verified lately. A head that names one may be held
// on that key's own share before its check has run (web/head_claim.hpp):
// heads naming keys nobody issued, however many, then never fill what a real
// key's head needs, since a name no check verified is never remembered. A
// name that matches one remembered is still checked: this only says where
// its head's bytes wait for that check.
//
// Only a 64-bit hash of each key is kept, never the key: a name matches one
// remembered by chance once in 2^64 tries, and nothing kept gives the key
// back. The table is fixed (kRememberedKeys) and lock-free: a key takes the
// place of the one verified longest ago among the few it could go in, and
// one verified again is kept while it is in use. A client's key never
// changes, so what was remembered stays true until the key is deleted: the
// check that then refuses it forgets it. A key forgotten is checked as a
// key never seen.
//
// One table serves the process: a server being made forgets what
// checks verified before it (for another server, perhaps against another
// store of clients), so where its heads wait follows its own checks only.

#include <cstddef>
#include <string_view>

namespace vesk::host::runtime {

// How many keys are remembered at most.
inline constexpr std::size_t kRememberedKeys = 4096;

// A check verified `key` (a master key or a client's).
void remember_verified_key(std::string_view key) noexcept;
// Whether a check verified `key` lately.
[[nodiscard]] bool verified_lately(std::string_view key) noexcept;
// A check refused `key`: it is no longer remembered.
void forget_verified_key(std::string_view key) noexcept;
// Nothing is remembered any more.
void forget_verified_keys() noexcept;

}  // namespace vesk::host::runtime
