#include "core/base/RunProcess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <mutex>
#include <set>
#include <signal.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/Streams.h"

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

// The environment of a child: the caller's, with each NAME=VALUE of
// overrides in place of the caller's NAME.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const size_t equals = entry.find('=');
        bool replaced = false;
        for (const auto& o : overrides)
            if (equals != std::string::npos && o.compare(0, equals + 1, entry, 0, equals + 1) == 0) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// What the child does between vfork and exec. It shares the parent's
// memory, so it makes system calls only and reports a failure through the
// pipe: the error number, then _exit.
struct tChildPlan {
    char* const* argv;
    char* const* envp;
    const char* folder;  // nullptr: the caller's
    int errorFd;         // -1: /dev/null
    int reportFd;        // close-on-exec; gets errno when exec fails
    bool dieWithParent;
    pid_t parent;
};

[[noreturn]] __attribute__((noinline)) void RunChild(const tChildPlan& plan) {
    // Handlers of the parent must not run in the child before exec: every
    // caught signal goes back to its default.
    struct sigaction standard{};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current{};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)
            ::sigaction(sig, &standard, nullptr);
    }
    // A broken pipe ignored by the parent would be ignored by the encoder too.
    ::sigaction(SIGPIPE, &standard, nullptr);
    // A group of its own, so that stopping it stops whatever it started too,
    // and so that the terminal's Ctrl-C reaches the parent alone.
    ::setpgid(0, 0);
    // It ends when the thread that started it ends, however that happens:
    // no encoder runs on orphaned, with no time limit.
    if (plan.dieWithParent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != plan.parent) ::_exit(127);
    }
    // What it makes (the encoder's output, the sample's values in another
    // form) is for this user alone.
    ::umask(077);
    int error = 0;
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(plan.errorFd >= 0 ? plan.errorFd : out, 2) < 0)
        error = errno;
    if (error == 0 && plan.folder && ::chdir(plan.folder) != 0) error = errno;
    if (error == 0) {
        // A new program starts with no signal blocked, whatever the thread
        // that started it blocks (SIGTERM must reach it).
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(plan.argv[0], plan.argv, plan.envp);
        error = errno;
    }
    while (::write(plan.reportFd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Starts the child with standard input and output on /dev/null and its
// standard error on errorFd (or /dev/null when it is -1).
pid_t Spawn(const std::vector<std::string>& arguments, const std::string& workingFolder, int errorFd,
            const std::vector<std::string>& environment, bool dieWithParent) {
    if (arguments.empty()) RaiseStartError(ENOENT);
    MakeChildrenWaitable();
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> env = ChildEnvironment(environment);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) RaiseStartError(errno);
    // No signal reaches the child before it has reset the handlers.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const tChildPlan plan{argv.data(), envp.data(), workingFolder.empty() ? nullptr : workingFolder.c_str(),
                          errorFd, report[1], dieWithParent, ::getpid()};
    const pid_t pid = ::vfork();
    if (pid == 0) RunChild(plan);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        RaiseStartError(forkError);
    }
    int error = 0;
    ssize_t got;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == sizeof error) {
        WaitFor(pid);
        RaiseStartError(error);
    }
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
    // A child not waited for outlives its caller's thread.
    const pid_t pid = Spawn(arguments, workingFolder, -1, {}, wait);
    if (!wait) {
        std::thread([pid] { WaitFor(pid); }).detach();
        return 0;
    }
    const tRunning registered(pid);
    return WaitFor(pid);
}

tProcessResult RunProcessCaptured(const std::vector<std::string>& arguments, const std::string& workingFolder,
                                  std::chrono::milliseconds timeout, size_t maxErrorBytes,
                                  const std::vector<std::string>& environment) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) RaiseStartError(errno);
    pid_t pid;
    try {
        pid = Spawn(arguments, workingFolder, fds[1], environment, true);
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
