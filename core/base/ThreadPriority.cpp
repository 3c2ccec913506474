#include "core/base/ThreadPriority.h"

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

bool LowerThreadPriority(int steps) {
    // PRIO_PROCESS with a thread id addresses that one thread on Linux.
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, thread);
    if (now == -1 && errno != 0) return false;
    return ::setpriority(PRIO_PROCESS, thread, now + steps) == 0;
}
