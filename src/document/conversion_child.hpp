#pragma once
// The children that read and write documents (pandoc, the PDF reader) run
// confined, as the code sandbox's runs do: under bubblewrap in namespaces of
// their own (no network), with no capability, behind the sandbox's
// system-call filter, as a user of their own when the server is root, and
// seeing of the host only the system's programs and libraries and the data
// files they name (read-only) and their working directory. Where the machine
// allows no confinement (no bubblewrap, user namespaces refused) they run as
// the server's user, limited only by their resource limits; the start-up log
// says which.

#include "host/config_service.hpp"
#include "utils/process.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::document {

// Where `name` of the working directory `directory` is for the child: below
// /data when it is confined, the host's path otherwise. A child's arguments
// name its files this way.
[[nodiscard]] std::string child_path(const std::filesystem::path& directory, std::string_view name);

// A converter's child as every run of it starts: its process (program and
// arguments, its whole environment) and the data files it reads. Each
// converter builds it in one place, for its conversions and for the start-up
// check alike, so that the check runs what a conversion runs.
struct ConversionChild {
  utils::ProcessSpec spec;
  std::vector<std::string> data_paths;
};

// Runs `spec` confined, off the carrier. spec.argv[0] is the program on the
// host; spec.environment, the child's whole environment. `data_paths` are
// host paths the program reads (its data files), seen at the same place
// read-only; missing ones are left out. The working directory and what the
// server wrote into it are handed to the child's user before it starts. The
// program is started by its real path (a link is followed). When the child
// cannot be started at all (bubblewrap refused, say, because the program is
// out of the conversion user's reach), ConversionUnavailable, its cause logged.
[[nodiscard]] utils::ProcessOutcome run_conversion_child(utils::ProcessSpec spec, const std::filesystem::path& directory,
                                                         const std::vector<std::string>& data_paths = {});

// The last line of `text` (what a child wrote to stderr) that is not blank,
// without its trailing blanks: the reason a converter gives, where it gives one.
[[nodiscard]] std::string last_line(std::string_view text);

// Whether children are confined on this machine.
[[nodiscard]] bool conversion_children_confined();

// A file a child wrote in its working directory, read only when it is a
// regular file of at most `max_bytes` (the child owns the directory: a link
// there must not make the server read a host file). DocumentError otherwise.
[[nodiscard]] std::string read_child_output(const std::filesystem::path& path, std::size_t max_bytes);

// VESK_CONVERSION_UID / VESK_CONVERSION_GID: with the server as root, the
// user and group conversion children run as (default 1879048191, just below
// the code sandbox's users, and 65534). Tries the confinement once and logs
// what is in force; a bad setting fails naming it.
void configure_conversion_children(const host::ConfigService& config);

}  // namespace vesk::document
