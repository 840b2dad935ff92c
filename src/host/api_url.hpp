#pragma once
// The setting that names the server's public base address.

#include <string_view>

namespace vesk::host {

// The server's public base address (setting), in front of every address this
// server hands out for browsers to come back to.
inline constexpr std::string_view VESK_API_URL = "VESK_API_URL";

}  // namespace vesk::host
