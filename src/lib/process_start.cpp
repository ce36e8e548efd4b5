// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "lib/startup.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tolmo {

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened != fd) std::abort();
  }
  platform::finish_restart();
  // Fixed now, before anything can move the bundle away.
  (void)platform::executable_path_at_start();
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) std::abort();
  pthread_setname_np(pthread_self(), "main");
}

}  // namespace tolmo
