#include "google_mail/mime/python_parser.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace vesk::google_mail::mime::testing {

std::vector<json::Object> parse_with_python(const std::vector<std::string>& messages) {
  std::vector<std::string> paths;
  for (const auto& message : messages) {
    char path[] = "/tmp/vesk-mime-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    std::ofstream(path, std::ios::binary) << message;
    paths.emplace_back(path);
  }
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string program = "python3";
  std::string script = VESK_MIME_PARSE_SCRIPT;
  std::vector<char*> argv{program.data(), script.data()};
  for (auto& path : paths) argv.push_back(path.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string output;
  if (spawned == 0) {
    std::array<char, 4096> buffer{};
    ssize_t n = 0;
    while ((n = read(pipe_fds[0], buffer.data(), buffer.size())) > 0) output.append(buffer.data(), n);
  }
  close(pipe_fds[0]);
  int status = 0;
  if (spawned == 0) waitpid(pid, &status, 0);
  for (const auto& path : paths) std::remove(path.c_str());
  if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the Python parser did not run";
    throw std::runtime_error("python parser failed");
  }
  const json::Value parsed = json::parse(output);
  std::vector<json::Object> found;
  for (const auto& item : parsed.as_array()) found.push_back(item.as_object());
  return found;
}

json::Object parse_with_python(const std::string& message) {
  return parse_with_python(std::vector<std::string>{message}).front();
}

}  // namespace vesk::google_mail::mime::testing
