#pragma once
// A test plugin whose route hands its work to the task queue: GET
// /connectors/relay/run?text=T queues the task "relay.echo", waits for its
// result and answers {"result": {"text": T, "pid": <pid of the process that
// ran the task>}, "server_pid": <pid of the server>}. With a broker the two
// pids differ: a worker ran the task.

#include "server/plugin_list.hpp"

namespace vesk::testing {

inline constexpr const char* kRelayPlugin = "relay";
inline constexpr const char* kRelayTask = "relay.echo";

void add_relay_plugin(server::PluginList& plugins);

}  // namespace vesk::testing
