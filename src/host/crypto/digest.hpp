#pragma once
// Digests, MACs and secret comparison on OpenSSL. Byte strings travel as
// std::string (any byte allowed).

#include <string>
#include <string_view>

namespace vesk::host::crypto {

// Lower-case hexadecimal of the bytes.
[[nodiscard]] std::string to_hex(std::string_view bytes);

[[nodiscard]] std::string sha256(std::string_view data);
[[nodiscard]] std::string sha256_hex(std::string_view data);
[[nodiscard]] std::string sha512_hex(std::string_view data);

// The 32 raw bytes of HMAC-SHA256 of `data` under `key`.
[[nodiscard]] std::string hmac_sha256(std::string_view key, std::string_view data);

// Equality whose duration does not depend on where the texts differ, for
// comparing secrets and signatures. Only the length may show.
[[nodiscard]] bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace vesk::host::crypto
