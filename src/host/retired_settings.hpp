#pragma once
// Settings the server no longer reads, and settings it reads under a new
// name. An operator who still sets one is told at start what took its place,
// rather than have it ignored without a word or have the server refuse to
// start over it; a renamed setting still answers to its old name, since
// operators' files and scripts rely on it.

#include <string>
#include <string_view>

namespace vesk::host {

class ConfigService;

// One warning for each retired setting `config` sets, naming what replaced
// it, and for each renamed one it sets under its old name.
void warn_of_retired_settings(const ConfigService& config);

// The name to read the setting `name` under: `name` itself, unless only its
// old name is set (a renamed setting), then that.
[[nodiscard]] std::string setting_name_in_use(const ConfigService& config, std::string_view name);

}  // namespace vesk::host
