#pragma once
// A plugin's header: nothing below the plugins may include it.
namespace vesk::github {
struct Plugin {};
}  // namespace vesk::github
