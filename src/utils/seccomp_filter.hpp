#pragma once
// The system-call filter of confined children (the code sandbox's runs, the
// document conversions), as the BPF program bubblewrap's --seccomp reads from
// a file descriptor; and the options that give a bubblewrap child namespaces
// of its own.

#include <string>
#include <vector>

namespace vesk::utils {

// Refuses (EPERM) new namespaces, mounts, tracing other processes and the
// kernel keyring, and every socket but a local (AF_UNIX) one, with io_uring
// (which could open sockets past the filter). Everything else is allowed.
// With `refuse_memory_files`, in-memory files (memfd_create) are refused as
// well: without a memory control group nothing would count them.
// Throws std::runtime_error when libseccomp cannot build it.
[[nodiscard]] std::string build_seccomp_program(bool refuse_memory_files = false);

// bubblewrap's options for a child in namespaces of its own (mount, process,
// network: none, IPC, UTS, cgroup, user), that may make no user namespace
// itself, dies with the server, has a session of its own (no terminal
// injection) and holds no capability.
[[nodiscard]] std::vector<std::string> bubblewrap_isolation();

// A sealed-off in-memory file holding `data`, positioned at its start, for a
// child to read (close-on-exec; the runner hands it over explicitly).
[[nodiscard]] int memory_file(const std::string& name, const std::string& data);

}  // namespace vesk::utils
