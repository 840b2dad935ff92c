// What a finished run hands back: its created files as base64 artifacts with
// a Markdown summary, within the artifact limits.

#include "code_interpreter/helpers/execute_code.hpp"
#include "code_interpreter/helpers/markdown.hpp"
#include "host/crypto/base64.hpp"
#include "host/logging.hpp"

#include <functional>

namespace vesk::code_interpreter::helpers {
namespace {

constexpr std::string_view kNoFilesMessage = "No new files were created during execution";
constexpr std::string_view kDescriptionPrefix = "File created during execution: ";
// Paths named one by one in the note on files left out; the rest are counted.
constexpr std::size_t kLeftOutListed = 20;

json::Object build_artifact_payload(const sandbox::Attachment& file) {
  return json::Object{{"artifact_type", "file"},
                      {"data", host::crypto::base64_encode(file.data)},
                      {"name", file.filename},
                      {"description", std::string(kDescriptionPrefix) + file.file_path},
                      {"mime_type", file.mime_type}};
}

json::Array create_artifacts_from_files(const std::vector<sandbox::Attachment>& files) {
  auto log = host::logger("code_interpreter");
  json::Array artifacts;
  for (const auto& file : files) {
    log->debug("Processing newly created file: {}", file.file_path);
    try {
      artifacts.emplace_back(build_artifact_payload(file));
      log->info("Successfully created artifact: {} ({} bytes)", file.file_path, file.data.size());
    } catch (const std::exception& error) {
      log->warn("Failed to create artifact: {}: {}", file.file_path, error.what());
    }
  }
  return artifacts;
}

std::string left_out_note(const std::vector<LeftOutFile>& left_out, const ArtifactLimits& limits,
                          std::size_t uncollected) {
  std::string note = "Left out " + std::to_string(left_out.size() + uncollected) +
                     " file(s) beyond the artifact limits (at most " + std::to_string(limits.max_count) +
                     " file(s) and " + std::to_string(limits.max_total_bytes) + " bytes per run):\n";
  for (std::size_t i = 0; i < left_out.size() && i < kLeftOutListed; ++i) {
    note += "- " + markdown_code(left_out[i].path);
    if (left_out[i].size > 0) note += " (" + std::to_string(left_out[i].size) + " bytes)";
    note += "\n";
  }
  if (left_out.size() > kLeftOutListed) note += "- and " + std::to_string(left_out.size() - kLeftOutListed) + " more\n";
  if (uncollected > 0) {
    note += "- and " + std::to_string(uncollected) + " more beyond the " + std::to_string(limits.max_collected_files) +
            " files looked at per run\n";
  }
  return note;
}

}  // namespace

std::string extract_filename(const std::string& file_path) {
  std::size_t cut = file_path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? file_path : file_path.substr(cut + 1);
  if (name.empty()) name = "sandbox_file_" + std::to_string(std::hash<std::string>{}(file_path) % 10000);
  return name;
}

std::string create_execution_summary(const json::Object& result_dict,
                                     const std::vector<sandbox::Attachment>& created_files,
                                     const std::vector<LeftOutFile>& left_out, const ArtifactLimits& limits,
                                     std::size_t uncollected) {
  std::string status(result_dict.at("status").as_string());
  std::string summary = status == sandbox::kStatusSuccess
                            ? "Code executed successfully (status: " + status + ").\n"
                            : "Code execution did not succeed (status: " + status + ").\n";
  std::string stdout_text(result_dict.at("stdout").as_string());
  if (!stdout_text.empty()) summary += "Output: " + stdout_text + "\n";
  summary += "Downloaded " + std::to_string(created_files.size()) + " file(s) created during execution:\n\n";
  for (const auto& file : created_files) {
    const std::string name = markdown_text(file.filename);
    if (file.mime_type.starts_with("image/")) {
      summary += "- **" + name + "** (Image): ![" + name + "](" + markdown_link_target(file.filename) + ")\n";
    } else {
      summary += "- **" + name + "** (" + markdown_text(file.mime_type) + "): " + markdown_code(file.file_path) + "\n";
    }
  }
  if (!left_out.empty() || uncollected > 0) summary += "\n" + left_out_note(left_out, limits, uncollected);
  return summary;
}

json::Object process_execution_result(sandbox::Sandbox& sandbox, const FileWatcher& watcher,
                                      const sandbox::ExecutionResult& result, const ArtifactLimits& limits) {
  json::Object record = convert_execution_result_to_dict(result);
  std::vector<sandbox::Attachment> files;
  std::vector<LeftOutFile> left_out;
  std::uint64_t total = 0;
  for (const auto& path : watcher.get_created_files()) {
    if (files.size() >= limits.max_count) {
      left_out.push_back({path, 0});
      continue;
    }
    auto content = sandbox.download_file(path, limits.max_total_bytes - total);
    if (content.kind == sandbox::FileContent::Kind::kTooLarge) {
      left_out.push_back({path, content.size});
      continue;
    }
    if (content.kind != sandbox::FileContent::Kind::kFile || content.data.empty()) continue;
    total += content.data.size();
    files.push_back(sandbox::Attachment::from_bytes(std::move(content.data), extract_filename(path), path));
  }
  const std::size_t uncollected = watcher.uncollected_files();
  if (files.empty()) {
    if (left_out.empty() && uncollected == 0) {
      record["message"] = kNoFilesMessage;
    } else {
      std::string note = left_out_note(left_out, limits, uncollected);
      note.pop_back();
      record["message"] = note;
    }
    return record;
  }
  json::Array artifacts = create_artifacts_from_files(files);
  if (artifacts.empty()) {
    host::logger("code_interpreter")->warn("Files were detected but could not be downloaded");
    return record;
  }
  return json::Object{{"result", create_execution_summary(record, files, left_out, limits, uncollected)},
                      {"artifacts", std::move(artifacts)}};
}

}  // namespace vesk::code_interpreter::helpers
