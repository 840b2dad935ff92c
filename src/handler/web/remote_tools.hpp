#pragma once
// A plugin whose routes are partly loaded later (a remote tool catalogue): the
// handlers serve the routes it has at once and, when it answers that its tools
// are loaded, register its whole route table again.

namespace vesk::handler {

class RemoteToolsPlugin {
 public:
  virtual ~RemoteToolsPlugin() = default;

  // Loads the tool catalogue unless it is loaded already; true when the
  // plugin's router now holds the tool routes. A failed load is logged by the
  // plugin and answered false, never thrown. May block on outside calls.
  [[nodiscard]] virtual bool ensure_tools_loaded() = 0;
};

}  // namespace vesk::handler
