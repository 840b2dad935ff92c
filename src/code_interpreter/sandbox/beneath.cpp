#include "code_interpreter/sandbox/beneath.hpp"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vesk::code_interpreter::sandbox {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

struct FdCloser {
  int fd;
  ~FdCloser() { if (fd >= 0) ::close(fd); }
};

// Writes each piece to the file as it comes.
class FdSink final : public ByteSink {
 public:
  FdSink(int fd, const std::string& name) : fd_(fd), name_(name) {}
  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t got = ::write(fd_, bytes.data(), bytes.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        throw_errno("write " + name_);
      }
      bytes.remove_prefix(static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  const std::string& name_;
};

std::vector<std::string> parts_of(const std::string& relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (end > start) parts.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string clean_relative_path(std::string_view relative) {
  std::string cleaned;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (part == "..") throw std::invalid_argument("path may not contain '..'");
    if (!part.empty() && part != ".") {
      if (!cleaned.empty()) cleaned += '/';
      cleaned += part;
    }
    start = end + 1;
  }
  return cleaned;
}

int open_beneath(int root_fd, const std::string& relative, int flags, int mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.mode = (flags & O_CREAT) != 0 ? static_cast<std::uint64_t>(mode) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  const std::string path = relative.empty() ? "." : relative;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  return static_cast<int>(fd);
}

FileContent read_beneath(int root_fd, const std::string& relative, std::uint64_t max_bytes) {
  FileContent content;
  // O_NONBLOCK: a FIFO left behind must not hang the reader.
  int fd = open_beneath(root_fd, relative, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return content;
  FdCloser closer{fd};
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return content;
  content.size = static_cast<std::uint64_t>(info.st_size);
  if (content.size > max_bytes) {
    content.kind = FileContent::Kind::kTooLarge;
    return content;
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno("read " + relative);
    }
    if (got == 0) break;
    // The file may grow while it is read.
    if (data.size() + static_cast<std::size_t>(got) > max_bytes) {
      content.kind = FileContent::Kind::kTooLarge;
      content.size = data.size() + static_cast<std::size_t>(got);
      return content;
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
  content.kind = FileContent::Kind::kFile;
  content.size = data.size();
  content.data = std::move(data);
  return content;
}

void make_dirs_beneath(int root_fd, const std::string& relative, int uid, int gid) {
  int current = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (current < 0) throw_errno("dup");
  for (const auto& part : parts_of(clean_relative_path(relative))) {
    FdCloser parent{current};
    if (::mkdirat(parent.fd, part.c_str(), 0755) == 0) {
      if ((uid != -1 || gid != -1) && ::fchownat(parent.fd, part.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
        throw_errno("chown " + relative);
      }
    } else if (errno != EEXIST) {
      throw_errno("mkdir " + relative);
    }
    current = open_beneath(parent.fd, part, O_RDONLY | O_DIRECTORY);
    if (current < 0) throw_errno("open " + relative);
  }
  ::close(current);
}

namespace {

// Moves every entry of the directory `name` (in `dir_fd`) into `dir_fd` under
// a new name, then removes the emptied directory.
void hoist_and_remove(int dir_fd, const char* name, std::uint64_t& next_name) {
  int sub = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) throw_errno("open a directory to remove");
  FdCloser closer{sub};
  // A directory without write permission (a server not root) keeps its entries.
  (void)::fchmod(sub, 0700);
  DIR* stream = ::fdopendir(::fcntl(sub, F_DUPFD_CLOEXEC, 0));
  if (stream == nullptr) throw_errno("read a directory to remove");
  std::unique_ptr<DIR, int (*)(DIR*)> owner(stream, ::closedir);
  while (dirent* entry = ::readdir(stream)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    for (;;) {
      const std::string moved = ".vesk-removing-" + std::to_string(next_name++);
      if (::renameat2(sub, entry->d_name, dir_fd, moved.c_str(), RENAME_NOREPLACE) == 0) break;
      if (errno != EEXIST) throw_errno("move an entry to remove");
    }
  }
  if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) throw_errno("remove a directory");
}

}  // namespace

void remove_contents_beneath(int dir_fd) {
  std::uint64_t next_name = 0;
  // Entries moved up during a pass may be missed by it: passes go on until
  // one finds the directory empty. Each pass removes what it meets.
  for (;;) {
    int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) throw_errno("read a directory to empty");
    DIR* stream = ::fdopendir(listing);
    if (stream == nullptr) {
      ::close(listing);
      throw_errno("read a directory to empty");
    }
    std::unique_ptr<DIR, int (*)(DIR*)> owner(stream, ::closedir);
    bool met = false;
    while (dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      met = true;
      if (::unlinkat(dir_fd, entry->d_name, 0) == 0) continue;
      if (errno == ENOENT) continue;
      if (errno != EISDIR) throw_errno("remove a file");
      if (::unlinkat(dir_fd, entry->d_name, AT_REMOVEDIR) == 0) continue;
      if (errno != ENOTEMPTY && errno != EEXIST) throw_errno("remove a directory");
      hoist_and_remove(dir_fd, entry->d_name, next_name);
    }
    if (!met) return;
  }
}

void write_new_file_beneath(int root_fd, const std::string& relative, std::string_view data, int uid, int gid) {
  write_new_file_beneath(root_fd, relative, [data](ByteSink& sink) { sink.write(data); }, uid, gid);
}

void write_new_file_beneath(int root_fd, const std::string& relative, const FileWriter& writer, int uid, int gid) {
  int fd = open_beneath(root_fd, clean_relative_path(relative), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) throw_errno("create " + relative);
  FdCloser closer{fd};
  if ((uid != -1 || gid != -1) && ::fchown(fd, uid, gid) != 0) throw_errno("chown " + relative);
  FdSink sink(fd, relative);
  writer(sink);
}

}  // namespace vesk::code_interpreter::sandbox
