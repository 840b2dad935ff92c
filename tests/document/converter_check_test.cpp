// Which converters a conversion can start: a program named by a link, a
// program out of the conversion user's reach (a build below a private home
// folder), a program that is not there, and how each is told at start and to
// a caller; the converters installed here start as their conversions start
// them, and the check at start says nothing of them.

#include "document/conversion_child.hpp"
#include "document/converter_check.hpp"
#include "document/errors.hpp"
#include "document/pandoc.hpp"
#include "document/temporary_directory.hpp"
#include "fakes/hang_guard.hpp"
#include "host/logging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vesk::document {
namespace {

namespace fs = std::filesystem;

// A folder of the test's own below the system's temporary folder, removed
// with it, whose mode decides who may enter it.
class Folder {
 public:
  explicit Folder(mode_t mode) {
    std::string pattern = (fs::temp_directory_path() / "vesk-converter-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    ::chmod(path_.c_str(), mode);
  }
  ~Folder() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

  // A shell script that prints its first argument after `word`.
  fs::path script(const std::string& name, const std::string& word) const {
    const fs::path file = path_ / name;
    std::ofstream(file) << "#!/bin/sh\necho " << word << " \"$1\"\n";
    ::chmod(file.c_str(), 0755);
    return file;
  }

 private:
  fs::path path_;
};

utils::ProcessSpec spec_of(std::vector<std::string> argv) {
  utils::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  spec.timeout = vesk::testing::kHangGuard;
  return spec;
}

// bubblewrap refuses to mount onto a link: a converter installed as one (an
// alternatives link, a packaged program) must still convert, whether the link
// leads into the system's trees or out of them.
TEST(ConverterCheck, AProgramNamedByALinkRuns) {
  const Folder folder(0755);
  const fs::path outside = folder.script("converter.sh", "converted");
  fs::create_symlink("/usr/bin/python3", folder.path() / "python-link");
  fs::create_symlink(outside, folder.path() / "script-link");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* printed;
  };
  const Case cases[]{
      {"a link to a link in the system's programs",
       {(folder.path() / "python-link").string(), "-I", "-c", "import sys; print('converted', sys.argv[1])", "it"},
       "converted it\n"},
      {"a link to a program outside them", {(folder.path() / "script-link").string(), "it"}, "converted it\n"},
      {"the system's own link", {"/usr/bin/python3", "-I", "-c", "print('converted it')"}, "converted it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory directory;
    const auto outcome = run_conversion_child(spec_of(c.argv), directory.path());
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    EXPECT_EQ(outcome.stdout_text, c.printed) << outcome.stderr_text;
  }
}

// The check runs each converter as a conversion does; a program the
// conversion user cannot reach is named at start at warning level, and a
// conversion with it is the server's failure (500), its cause kept for the
// operator's log, never a fault of the caller's document.
TEST(ConverterCheck, AConverterOutOfTheConversionUsersReachIsTheServersFault) {
  if (::geteuid() != 0 || !conversion_children_confined()) {
    GTEST_SKIP() << "only a confined child of a server run as root has a user of its own";
  }
  const Folder open_folder(0755);
  const Folder private_folder(0700);
  const fs::path reachable = open_folder.script("reachable", "ran");
  const fs::path unreachable = private_folder.script("unreachable", "ran");
  struct Case {
    const char* name;
    fs::path program;
    int exit_code;
    const char* fault;  // empty: none
  };
  const Case cases[]{
      {"reachable", reachable, 0, ""},
      {"reachable, ending otherwise than expected", reachable, 3, "it ended with exit code 0"},
      {"out of reach", unreachable, 0, "Permission denied"},
  };
  host::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConverterProbe probe{
        .name = c.name,
        .child = [&](const fs::path&) { return ConversionChild{spec_of({c.program.string()}), {}}; },
        .exit_code = c.exit_code};
    const auto fault = converter_fault(probe);
    if (*c.fault == '\0') {
      EXPECT_FALSE(fault) << *fault;
    } else {
      ASSERT_TRUE(fault);
      EXPECT_NE(fault->find(c.fault), std::string::npos) << *fault;
    }
    check_converters({probe});
  }
  const auto lines = logs.lines();
  auto warned = [&](const std::string& name) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("document|warning|Conversions: " + name + " cannot run");
    });
  };
  EXPECT_FALSE(warned("reachable ("));
  EXPECT_TRUE(warned("out of reach"));

  const TemporaryDirectory directory;
  try {
    (void)run_conversion_child(spec_of({unreachable.string()}), directory.path());
    ADD_FAILURE() << "a converter out of reach ran";
  } catch (const ConversionUnavailable& unavailable) {
    EXPECT_EQ(unavailable.status_code(), 500);
    EXPECT_EQ(std::string(unavailable.what()), "The server cannot run its unreachable now; its log says why");
    EXPECT_NE(unavailable.cause().find("Permission denied"), std::string::npos) << unavailable.cause();
  }
  EXPECT_TRUE(logs.contains("The converter unreachable cannot run: bwrap: ")) << "the cause is logged";
}

// The check at start runs the real converters with what a conversion gives
// them (a conversion user with no entry in the user list needs the home
// folder a conversion sets, or pandoc stops before reading anything): those
// installed here raise no warning, and a pandoc that is not there is named.
TEST(ConverterCheck, TheInstalledConvertersPassTheCheckAndAMissingOneIsNamed) {
  const Folder folder(0755);
  struct Case {
    const char* name;
    PandocPrograms programs;
    bool pandoc_warned;
  };
  const Case cases[]{
      {"the converters installed here", PandocPrograms{}, false},
      {"a pandoc that is not there", PandocPrograms{.pandoc = folder.path() / "pandoc"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const host::LogCapture logs;
    check_converters(converter_probes(c.programs));
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) {
      if (line.starts_with("document|warning|")) warnings.push_back(line);
    }
    const auto pandoc_warning = std::find_if(warnings.begin(), warnings.end(), [](const std::string& line) {
      return line.starts_with("document|warning|Conversions: pandoc (DOCX and Markdown conversions) cannot run");
    });
    EXPECT_EQ(pandoc_warning != warnings.end(), c.pandoc_warned) << ::testing::PrintToString(warnings);
    EXPECT_EQ(warnings.size(), c.pandoc_warned ? 1U : 0U) << ::testing::PrintToString(warnings);
  }
}

}  // namespace
}  // namespace vesk::document
