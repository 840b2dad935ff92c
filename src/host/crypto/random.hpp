#pragma once
// Randomness for secrets and identifiers; always the operating system's
// cryptographically secure source.

#include <cstddef>
#include <string>

namespace vesk::host::crypto {

// `count` random bytes; throws when the source fails rather than return weak ones.
[[nodiscard]] std::string random_bytes(std::size_t count);

// `count` random bytes as unpadded base64url: safe in URLs, headers and file names.
[[nodiscard]] std::string random_token(std::size_t count);

// A random (version 4) UUID in its canonical lower-case text form.
[[nodiscard]] std::string random_uuid();

}  // namespace vesk::host::crypto
