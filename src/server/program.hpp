#pragma once
// The executable's behaviour behind main(): parse the command line, run the
// command, answer the exit status (0 done, 1 failed, 2 usage error).

#include "server/plugin_list.hpp"

#include <iosfwd>
#include <span>
#include <string>

namespace vesk::server {

// `args` are the arguments after the program name. Results go to `out`
// (one line per admin command, the route catalogue as JSON), messages and
// usage to `err`. Settings come from the environment and `.env`.
[[nodiscard]] int run_program(std::span<const std::string> args, const PluginList& plugins, std::ostream& out,
                              std::ostream& err);

}  // namespace vesk::server
