#pragma once
// Running pandoc on bytes in memory: an argument vector (never a shell), the
// input and output in a private working directory that is always removed, a
// time limit after which the process is killed, caps on its output and memory.

#include "document/conversion_child.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::document {

// Every run is a confined conversion child (conversion_child.hpp): no
// network, and of the host's files only the system's programs and libraries,
// pandoc's data files (read-only) and the working directory.
enum class PandocIsolation {
  // Also pandoc's own --sandbox: no file but the ones it is given. Debian's
  // pandoc cannot write DOCX this way: its DOCX writer reads data files that
  // the sandbox hides. Reading DOCX works.
  sandbox,
  // The confinement alone, for writers that need pandoc's data files; refused
  // where children cannot be confined.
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
  // For caller text that names images by path or URL (Markdown): an image
  // that is not an http(s) or data URL is refused before pandoc reads any
  // file for it. pandoc fetches a writer's images before any filter runs, so
  // a first pass reads the text with the check and hands the next the result.
  bool refuse_local_images = false;
};

// pandoc's data files (the DOCX writer's reference document among them),
// which a confined pandoc sees read-only.
inline constexpr std::string_view kPandocDataPath = "/usr/share/pandoc";

struct PandocPrograms {
  std::filesystem::path pandoc = "/usr/bin/pandoc";
};

// pandoc with `arguments` after the program, in the working directory
// `directory`, as every run starts it: nothing of the server's environment,
// a home folder in the working directory (pandoc looks for its user data
// folder at every start, by the user list when no home is set, and a
// conversion user has no entry there) and its data files. Time and resource
// limits are the caller's.
[[nodiscard]] ConversionChild pandoc_child(const PandocPrograms& programs, std::vector<std::string> arguments,
                                           const std::filesystem::path& directory);

// The converted document. DocumentError when pandoc is missing, the writer
// needs a confinement this machine cannot give,
// pandoc fails (its own last message line), runs past the time limit, writes
// more than the output cap or meets a refused image; nothing partial is
// returned. Every run holds a permit of conversion_permits():
// host::runtime::WorkRefused (permits_taken) when none is free.
[[nodiscard]] std::string run_pandoc(std::string_view input, const PandocRun& run,
                                     const PandocPrograms& programs = {});

}  // namespace vesk::document
