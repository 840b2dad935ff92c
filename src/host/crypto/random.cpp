#include "host/crypto/random.hpp"

#include "host/crypto/base64.hpp"
#include "host/crypto/digest.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>

namespace vesk::host::crypto {

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const std::size_t chunk = std::min<std::size_t>(count - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), int(chunk)) != 1) {
      throw std::runtime_error("the random number source failed");
    }
    done += chunk;
  }
  return out;
}

std::string random_token(std::size_t count) { return base64url_encode(random_bytes(count)); }

std::string random_uuid() {
  std::string b = random_bytes(16);
  b[6] = char((std::uint8_t(b[6]) & 0x0f) | 0x40);
  b[8] = char((std::uint8_t(b[8]) & 0x3f) | 0x80);
  const std::string hex = to_hex(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

}  // namespace vesk::host::crypto
