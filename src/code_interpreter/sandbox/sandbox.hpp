#pragma once
// What the code runner needs of a sandbox, whichever backend provides it: a
// throw-away machine that runs one program, takes files in, hands files out
// and reports what was created in chosen directories.

#include "host/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::code_interpreter::sandbox {

// A file travelling into or out of a sandbox. The MIME type is named from the
// content, so a caller cannot make a script pass for a picture by its name.
struct Attachment {
  std::string data;
  std::string filename;
  std::string mime_type;
  std::string file_path;  // where the file lies in the sandbox; empty for uploads

  [[nodiscard]] static Attachment from_bytes(std::string data, std::string filename, std::string file_path = "");
};

// Takes a file's bytes piece by piece, as they are made.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(std::string_view bytes) = 0;
};

// Makes a file's bytes, handing them to the sink as it goes.
using FileWriter = std::function<void(ByteSink&)>;

// How one run ended.
struct ExecutionResult {
  std::string status;  // "success", "error" or "timeout"
  std::string code;
  std::string stdout_text;
  std::string stderr_text;
  std::string error;  // empty when the run had no error
  std::int64_t duration_ms = 0;
};

inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusTimeout = "timeout";

enum class FileEventType { kCreate, kOther };

struct FileEvent {
  std::string name;  // relative to the watched directory, sub-directories included
  FileEventType type = FileEventType::kOther;
  bool is_directory = false;
};

class WatchHandle {
 public:
  virtual ~WatchHandle() = default;
  // Everything seen since the watch began or since the last call, in order.
  [[nodiscard]] virtual std::vector<FileEvent> get_new_events() = 0;
  virtual void stop() = 0;
  // Keeps at most `files` events of entries that are not directories between
  // two calls of get_new_events, only counting the rest: a run may leave any
  // number of files, and only so many are reported. A backend whose events
  // are bounded already may ignore it.
  virtual void keep_at_most(std::size_t files) { (void)files; }
  // The files met and not kept, since the watch began.
  [[nodiscard]] virtual std::size_t files_not_kept() const { return 0; }
  // Entries in these directories (relative to the watched one) are neither
  // reported nor counted: another watch has them. Without a call, none.
  virtual void leave_out(std::vector<std::string> directories) { (void)directories; }
};

// What reading one sandbox file gave.
struct FileContent {
  enum class Kind { kFile, kNotAFile, kTooLarge };
  Kind kind = Kind::kNotAFile;
  std::string data;        // kFile only
  std::uint64_t size = 0;  // known for kFile and kTooLarge
};

class Sandbox {
 public:
  virtual ~Sandbox() = default;
  // Places `files` under /files, then runs `code` with `timeout_seconds` as
  // its time limit. Output that the code printed before a time-out is kept.
  [[nodiscard]] virtual ExecutionResult execute_code(const std::string& code, int timeout_seconds,
                                                     const std::vector<Attachment>& files) = 0;
  // Places a new file `name` under /files, made by `writer`. The local
  // backend writes each piece to the file as it comes and holds no more; the
  // E2B backend gathers the file to upload it. What `writer` throws is
  // thrown: the file is then incomplete, and the sandbox is to be terminated.
  virtual void write_file(const std::string& name, const FileWriter& writer) = 0;
  // A regular file's content, at most `max_bytes` of it (kTooLarge beyond).
  // Links and anything that is not a regular file give kNotAFile.
  [[nodiscard]] virtual FileContent download_file(const std::string& path, std::uint64_t max_bytes) = 0;
  // Creates the directory and its parents; an existing one is fine.
  virtual void make_dir(const std::string& path) = 0;
  [[nodiscard]] virtual std::unique_ptr<WatchHandle> watch_dir(const std::string& path, bool recursive) = 0;
  // Ends the sandbox and releases what it holds. Safe to call twice.
  virtual void terminate() = 0;
};

struct SandboxOptions {
  std::string language = "python";
  std::optional<std::vector<std::string>> additional_packages;
  std::string template_id;  // E2B template; empty: the service's code-interpreter template
};

class SandboxFactory {
 public:
  virtual ~SandboxFactory() = default;
  // A started sandbox for one run.
  [[nodiscard]] virtual std::unique_ptr<Sandbox> create(const SandboxOptions& options) = 0;
};

// A refusal of the request itself rather than a failed run: it reaches the
// caller with its status instead of becoming the run's error result.
class SandboxRefusal : public host::VeskException {
 public:
  using host::VeskException::VeskException;
};

// The sandbox service did not answer within the run's time (504): no code
// ran, so the caller is told so rather than handed a failed run.
class SandboxServiceTimeout : public host::VeskException {
 public:
  explicit SandboxServiceTimeout(const std::string& message) : host::VeskException(message, 504) {}
};

}  // namespace vesk::code_interpreter::sandbox
