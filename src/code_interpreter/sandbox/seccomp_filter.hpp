#pragma once
// The system-call filter of the local sandbox, as the BPF program bubblewrap's
// --seccomp reads from a file descriptor.

#include <string>

namespace vesk::code_interpreter::sandbox {

// Refuses (EPERM) new namespaces, mounts, tracing other processes and the
// kernel keyring, and every socket but a local (AF_UNIX) one, with io_uring
// (which could open sockets past the filter). Everything else is allowed.
// With `refuse_memory_files`, in-memory files (memfd_create) are refused as
// well: without a memory control group nothing would count them.
// Throws std::runtime_error when libseccomp cannot build it.
[[nodiscard]] std::string build_seccomp_program(bool refuse_memory_files = false);

// A sealed-off in-memory file holding `data`, positioned at its start, for a
// child to read (close-on-exec; the runner hands it over explicitly).
[[nodiscard]] int memory_file(const std::string& name, const std::string& data);

}  // namespace vesk::code_interpreter::sandbox
