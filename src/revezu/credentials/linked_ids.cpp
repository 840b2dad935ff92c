#include "revezu/credentials/linked_ids.hpp"

#include "host/crypto/random.hpp"

#include <cctype>

namespace vesk::revezu {

std::string random_suffix() {
  std::string suffix;
  while (suffix.size() < 4) {
    for (const char c : host::crypto::random_bytes(8)) {
      const auto byte = static_cast<unsigned char>(c);
      // 234 = 9 * 26: bytes above it would favour the first letters.
      if (byte >= 234) continue;
      suffix += static_cast<char>('A' + byte % 26);
      if (suffix.size() == 4) break;
    }
  }
  return suffix;
}

std::string construct_user_linked_id(std::string_view user_identifier, std::string_view user_id) {
  return std::string(user_identifier) + "-" + std::string(user_id.substr(0, 8));
}

std::string get_user_identifier(std::string_view user_linked_id) {
  const std::size_t last = user_linked_id.rfind('-');
  return std::string(last == std::string_view::npos ? user_linked_id : user_linked_id.substr(0, last));
}

std::string new_user_identifier(std::string_view identifier, const std::set<std::string>& taken,
                                const SuffixSource& draw) {
  for (;;) {
    std::string candidate = std::string(identifier) + "-" + draw();
    if (!taken.contains(candidate)) return candidate;
  }
}

}  // namespace vesk::revezu
