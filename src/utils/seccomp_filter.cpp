#include "utils/seccomp_filter.hpp"

#include <cerrno>
#include <sched.h>
#include <seccomp.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace vesk::utils {
namespace {

struct Context {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  ~Context() { if (ctx != nullptr) seccomp_release(ctx); }
};

void refuse(scmp_filter_ctx ctx, const char* name, unsigned count = 0, const scmp_arg_cmp* args = nullptr,
            int error = EPERM) {
  int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return;  // not a call on this architecture
  int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(static_cast<unsigned>(error)), nr, count, args);
  if (rc != 0) throw std::runtime_error(std::string("seccomp rule for ") + name + " failed");
}

}  // namespace

std::string build_seccomp_program(bool refuse_memory_files) {
  Context context;
  if (context.ctx == nullptr) throw std::runtime_error("seccomp_init failed");
  scmp_filter_ctx ctx = context.ctx;

  for (const char* name : {"unshare", "setns", "mount", "umount", "umount2", "pivot_root", "chroot", "move_mount",
                           "open_tree", "fsopen", "fsconfig", "fsmount", "fspick", "mount_setattr", "ptrace",
                           "process_vm_readv", "process_vm_writev", "kcmp", "add_key", "request_key", "keyctl",
                           "io_uring_setup", "io_uring_enter", "io_uring_register"}) {
    refuse(ctx, name);
  }
  // clone may start threads and processes, but not in new namespaces.
  constexpr unsigned long kNamespaceFlags[] = {CLONE_NEWNS,  CLONE_NEWUTS, CLONE_NEWIPC,    CLONE_NEWUSER,
                                               CLONE_NEWPID, CLONE_NEWNET, CLONE_NEWCGROUP, CLONE_NEWTIME};
  for (unsigned long flag : kNamespaceFlags) {
    scmp_arg_cmp arg = SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag);
    refuse(ctx, "clone", 1, &arg);
  }
  // clone3 passes its flags in memory the filter cannot read; ENOSYS makes
  // the C library fall back to clone, which is checked above.
  refuse(ctx, "clone3", 0, nullptr, ENOSYS);
  if (refuse_memory_files) refuse(ctx, "memfd_create");
  scmp_arg_cmp not_local = SCMP_A0(SCMP_CMP_NE, AF_UNIX);
  refuse(ctx, "socket", 1, &not_local, EACCES);
  refuse(ctx, "socketpair", 1, &not_local, EACCES);

  int fd = ::memfd_create("vesk-seccomp", MFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  int rc = seccomp_export_bpf(ctx, fd);
  std::string program;
  if (rc == 0) {
    off_t size = ::lseek(fd, 0, SEEK_END);
    program.resize(static_cast<std::size_t>(size));
    if (::pread(fd, program.data(), program.size(), 0) != size) rc = -EIO;
  }
  ::close(fd);
  if (rc != 0) throw std::runtime_error("seccomp_export_bpf failed");
  return program;
}

std::vector<std::string> bubblewrap_isolation() {
  return {"--unshare-all", "--unshare-user", "--disable-userns", "--die-with-parent", "--new-session", "--cap-drop", "ALL"};
}

int memory_file(const std::string& name, const std::string& data) {
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t got = ::write(fd, data.data() + written, data.size() - written);
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "write memfd");
    }
    written += static_cast<std::size_t>(got);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace vesk::utils
