#pragma once
// Digests, MACs and secret comparison on OpenSSL. Byte strings travel as
// std::string (any byte allowed).

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::host::crypto {

// Writes the lower-case hexadecimal of `bytes` to `out`, which holds twice their size.
void write_hex(std::string_view bytes, char* out) noexcept;
// Lower-case hexadecimal of the bytes.
[[nodiscard]] std::string to_hex(std::string_view bytes);

[[nodiscard]] std::string sha256(std::string_view data);
[[nodiscard]] std::string sha256_hex(std::string_view data);
[[nodiscard]] std::string sha512_hex(std::string_view data);

// The 32 raw bytes of HMAC-SHA256 of `data` under `key`.
[[nodiscard]] std::string hmac_sha256(std::string_view key, std::string_view data);

// HMAC-SHA256 under one key, for a key that signs or checks many messages: the
// key's inner and outer hash states are computed once, so a message costs only
// its own blocks and the outer one, and no allocation. The states let anyone
// holding them sign as the key does: keep them as the key itself is kept; they
// are wiped when the object goes.
class HmacSha256 {
 public:
  static constexpr std::size_t kSize = 32;
  using Mac = std::array<unsigned char, kSize>;

  explicit HmacSha256(std::string_view key);
  HmacSha256(const HmacSha256& other) = default;
  HmacSha256& operator=(const HmacSha256& other) = default;
  ~HmacSha256();

  // The MAC of `prefix` followed by `data`, without joining them first.
  [[nodiscard]] Mac mac(std::string_view prefix, std::string_view data = {}) const;

 private:
  // OpenSSL's SHA-256 state, held by value; its size is checked where it is used.
  struct State {
    alignas(8) unsigned char bytes[112];
  };
  State inner_;
  State outer_;
};

// Equality whose duration does not depend on where the texts differ, for
// comparing secrets and signatures. Only the length may show.
[[nodiscard]] bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace vesk::host::crypto
