#pragma once
// Running pandoc on bytes in memory: an argument vector (never a shell), the
// input and output in a private working directory that is always removed, a
// time limit after which the process is killed, caps on its output and memory.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::document {

enum class PandocIsolation {
  // pandoc's own --sandbox: no network and no file but the ones it is given.
  // Debian's pandoc cannot write DOCX this way: its DOCX writer reads data
  // files that the sandbox hides. Reading DOCX works.
  sandbox,
  // bubblewrap: no network, the system read-only, nothing of the host's files
  // but the working directory; for writers that need pandoc's data files.
  bubblewrap,
};

struct PandocLimits {
  std::chrono::milliseconds time_limit{60'000};
  std::size_t max_output_bytes = 32UL << 20;
  unsigned long memory_bytes = 2UL << 30;  // address space; pandoc's runtime needs well over its heap
};

struct PandocRun {
  std::string from;  // pandoc's input format: "docx", "markdown", ...
  std::string to;    // its output format: "gfm", "docx", ...
  // Further options chosen by our code ("--standalone", "--wrap=none"); never
  // caller text, since options such as filters run programs.
  std::vector<std::string> extra_args;
  PandocIsolation isolation = PandocIsolation::sandbox;
  PandocLimits limits;
};

struct PandocPrograms {
  std::filesystem::path pandoc = "/usr/bin/pandoc";
  std::filesystem::path bwrap = "/usr/bin/bwrap";
};

// The converted document. DocumentError when pandoc or bubblewrap is missing,
// pandoc fails (its own last message line), runs past the time limit or writes
// more than the output cap; nothing partial is returned.
[[nodiscard]] std::string run_pandoc(std::string_view input, const PandocRun& run,
                                     const PandocPrograms& programs = {});

}  // namespace vesk::document
