#pragma once
// A plugin made for the serving tests: one route per shape a route can take
// (header parameter, JSON record body, multipart upload, (data, meta) pair,
// redirect, streaming download, web answer with its own status, public route,
// path parameter, failing routes).

#include "server/plugin_list.hpp"

#include <cstddef>
#include <string>

namespace vesk::server::testing {

inline constexpr const char* kProbePlugin = "probe";

// The byte at `index` of every streamed download, so a test can check the
// whole body without holding a copy.
[[nodiscard]] char download_byte(std::size_t index);

// Adds the plugin under kProbePlugin.
void add_probe_plugin(PluginList& plugins);

}  // namespace vesk::server::testing
