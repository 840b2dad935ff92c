#pragma once
// Settings the server no longer reads. An operator who still sets one is told
// at start what took its place, rather than have it ignored without a word or
// have the server refuse to start over it.

namespace vesk::host {

class ConfigService;

// One warning for each retired setting `config` sets, naming what replaced it.
void warn_of_retired_settings(const ConfigService& config);

}  // namespace vesk::host
