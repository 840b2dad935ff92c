#pragma once
// The id of a process that has ended and been reaped: names carrying it read
// as left behind by a server that is gone.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vesk::fakes {

inline pid_t ended_process_id() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace vesk::fakes
