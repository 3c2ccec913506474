#include "encoder/RunProcess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

}  // namespace

int RunProcess(const std::vector<std::string>& arguments, const std::string& workingFolder, bool wait) {
    if (arguments.empty()) RaiseStartError(ENOENT);
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());

    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) RaiseStartError(error);

    if (!wait) {
        std::thread([pid] { WaitFor(pid); }).detach();
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(runningMutex);
        running.insert(pid);
    }
    const int status = WaitFor(pid);
    std::lock_guard<std::mutex> lock(runningMutex);
    running.erase(pid);
    return status;
}

void TerminateRunningProcesses() {
    std::lock_guard<std::mutex> lock(runningMutex);
    for (pid_t pid : running) ::kill(pid, SIGTERM);
}

std::string DescribeWaitStatus(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return "exit status " + std::to_string(WEXITSTATUS(status));
    return "";
}
