#include "web/caller_credentials.hpp"

#include <array>

namespace vesk::web {

std::string_view repeated_credential(const Headers& headers) noexcept {
  static constexpr std::array<std::string_view, 2> kCredentials{"X-Api-Key", "Authorization"};
  for (const std::string_view name : kCredentials) {
    int seen = 0;
    for (const auto& [field, value] : headers) {
      if (iequals(field, name) && ++seen > 1) return name;
    }
  }
  return {};
}

}  // namespace vesk::web
