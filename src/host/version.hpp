#pragma once
// The program's release, as it names itself to the services it calls.

#include <string_view>

namespace vesk::host {

inline constexpr std::string_view kProgramName = "vesk-connectors";
inline constexpr std::string_view kProgramVersion = "1.0.0";

}  // namespace vesk::host
