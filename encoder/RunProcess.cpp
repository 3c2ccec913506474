#include "encoder/RunProcess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/wait.h>
#include <mutex>
#include <set>
#include <signal.h>
#include <thread>
#include <unistd.h>

#include "container/Streams.h"

extern char** environ;

namespace {

std::mutex runningMutex;
std::set<pid_t> running;

[[noreturn]] void RaiseStartError(int error) {
    throw tError("Create Process Error #" + std::to_string(error) + ": " + std::strerror(error));
}

int WaitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    return status;
}

// Children can only be waited for when SIGCHLD has its default disposition:
// ignored (which a parent may pass on through exec), the kernel reaps them at
// once and their exit status is lost.
void MakeChildrenWaitable() {
    struct sigaction current{};
    if (::sigaction(SIGCHLD, nullptr, &current) != 0) return;
    if (current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT)) {
        struct sigaction standard{};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        ::sigaction(SIGCHLD, &standard, nullptr);
    }
}

// Starts the child with standard input and output on /dev/null and its
// standard error on errorFd (or /dev/null when it is -1).
pid_t Spawn(const std::vector<std::string>& arguments, const std::string& workingFolder, int errorFd) {
    if (arguments.empty()) RaiseStartError(ENOENT);
    MakeChildrenWaitable();
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errorFd >= 0) posix_spawn_file_actions_adddup2(&actions, errorFd, 2);
    else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());

    // A group of its own, so that stopping it stops whatever it started too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) RaiseStartError(error);
    return pid;
}

// Children being waited for, so that an interrupt can end them.
struct tRunning {
    pid_t pid;
    explicit tRunning(pid_t p) : pid(p) {
        std::lock_guard<std::mutex> lock(runningMutex);
        running.insert(pid);
    }
    ~tRunning() {
        std::lock_guard<std::mutex> lock(runningMutex);
        running.erase(pid);
    }
};

}  // namespace

int RunProcess(const std::vector<std::string>& arguments, const std::string& workingFolder, bool wait) {
    const pid_t pid = Spawn(arguments, workingFolder, -1);
    if (!wait) {
        std::thread([pid] { WaitFor(pid); }).detach();
        return 0;
    }
    const tRunning registered(pid);
    return WaitFor(pid);
}

tProcessResult RunProcessCaptured(const std::vector<std::string>& arguments, const std::string& workingFolder,
                                  std::chrono::milliseconds timeout, size_t maxErrorBytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) RaiseStartError(errno);
    pid_t pid;
    try {
        pid = Spawn(arguments, workingFolder, fds[1]);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    const tRunning registered(pid);
    // The child's end is watched through a pidfd, so that a child that
    // closes its standard error and hangs is still noticed.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    tProcessResult result;
    std::string& tail = result.ErrorTail;
    bool pipeOpen = true, exited = false;
    while (!exited) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(-pid, SIGKILL);
            result.TimedOut = true;
            break;
        }
        pollfd watched[2];
        nfds_t count = 0;
        if (pipeOpen) watched[count++] = {fds[0], POLLIN, 0};
        if (pidfd >= 0) watched[count++] = {pidfd, POLLIN, 0};
        // Without a pidfd the end shows as a reap that no longer waits.
        const int wait = pidfd >= 0 ? static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)) : 10;
        const int ready = count ? ::poll(watched, count, wait) : (::usleep(10000), 0);
        if (ready < 0 && errno != EINTR) break;
        if (pipeOpen && ready > 0 && (watched[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[4096];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n > 0) {
                tail.append(buffer, static_cast<size_t>(n));
                if (tail.size() > maxErrorBytes) tail.erase(0, tail.size() - maxErrorBytes);
            } else if (n == 0 || errno != EINTR) {
                pipeOpen = false;
            }
        }
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) {  // ECHILD: reaped by someone else, status lost
            result.Status = done == pid ? status : 0;
            exited = true;
        }
    }
    if (!exited) result.Status = WaitFor(pid);
    // What the child wrote just before it ended.
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (!pipeOpen || ::poll(&p, 1, 0) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        tail.append(buffer, static_cast<size_t>(n));
        if (tail.size() > maxErrorBytes) tail.erase(0, tail.size() - maxErrorBytes);
    }
    if (pidfd >= 0) ::close(pidfd);
    ::close(fds[0]);
    return result;
}

void TerminateRunningProcesses() {
    std::lock_guard<std::mutex> lock(runningMutex);
    for (pid_t pid : running) ::kill(-pid, SIGTERM);  // the child's group
}

std::string DescribeWaitStatus(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return "exit status " + std::to_string(WEXITSTATUS(status));
    return "";
}
