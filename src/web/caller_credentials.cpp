#include "web/caller_credentials.hpp"

#include <array>
#include <cstddef>

namespace vesk::web {
namespace {

// Which credential a field name is: 0 the key, 1 the bearer, -1 neither.
int credential_of(std::string_view name) noexcept {
  if (name.size() == 9) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = detail::ascii_lower_byte(name[i]);
      const char want = "x-api-key"[i];
      if (c != want && !(want == '-' && c == '_')) return -1;
    }
    return 0;
  }
  return iequals(name, "Authorization") ? 1 : -1;
}

// A key field's value as the key it names: without a user's token after a
// colon, and without the spaces around it.
std::string_view key_in(std::string_view value) noexcept {
  value = value.substr(0, value.find(':'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

}  // namespace

bool names_client_key(std::string_view head) noexcept {
  // A field starts a line; its name is followed by its colon at once.
  constexpr std::size_t kName = 9;
  for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    const std::string_view line = head.substr(at + 1, kName + 1);
    if (line.size() == kName + 1 && line[kName] == ':' && credential_of(line.substr(0, kName)) == 0) return true;
  }
  return false;
}

std::string_view client_key_named(std::string_view head) noexcept {
  constexpr std::size_t kName = 9;
  std::string_view named;
  for (std::size_t at = head.find('\n'); at != std::string_view::npos;) {
    const std::size_t end = head.find('\n', at + 1);
    if (end == std::string_view::npos) break;  // a line still to come
    std::string_view line = head.substr(at + 1, end - at - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the head's end: what follows is no field of it
    if (line.size() > kName && line[kName] == ':' && credential_of(line.substr(0, kName)) == 0) {
      named = key_in(line.substr(kName + 1));
    }
    at = end;
  }
  return named;
}

std::string_view client_key_of(const Headers& headers) noexcept {
  std::string_view named;
  for (const auto& [name, value] : headers) {
    if (credential_of(name) == 0) named = key_in(value);
  }
  return named;
}

void keep_last_credentials(Headers& headers) {
  // The last field of each credential, and whether any came more than once.
  std::array<std::size_t, 2> last{};
  std::array<std::size_t, 2> seen{};
  std::size_t at = 0;
  for (const auto& [name, value] : headers) {
    if (const int credential = credential_of(name); credential >= 0) {
      last[static_cast<std::size_t>(credential)] = at;
      ++seen[static_cast<std::size_t>(credential)];
    }
    ++at;
  }
  if (seen[0] <= 1 && seen[1] <= 1) return;
  // Rare: the list is refilled in place without the earlier fields.
  const auto entries = headers.entries();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const int credential = credential_of(entries[i].first);
    if (credential >= 0 && last[static_cast<std::size_t>(credential)] != i) continue;
    if (kept != i) headers.put_at(kept, entries[i].first, entries[i].second);
    ++kept;
  }
  headers.truncate(kept);
}

}  // namespace vesk::web
