// Starting another program with no window and no shell, and waiting for it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// Starts arguments[0] with the arguments as given (no shell, no splitting),
// standard input, output and error on /dev/null, in workingFolder (the
// caller's current folder when empty), in a process group of its own. A
// child that is waited for is killed (SIGKILL) when the thread that started
// it ends, the whole program included, even by a signal that cannot be
// caught. A failed start raises
// "Create Process Error #<errno>: <system text>". When wait is set, returns
// the child's wait status (<sys/wait.h>); otherwise returns 0 at once and the
// child is reaped in the background.
int RunProcess(const std::vector<std::string>& arguments, const std::string& workingFolder, bool wait);

// How a child that RunProcessCaptured waited for ended.
struct tProcessResult {
    int Status = 0;          // wait status (<sys/wait.h>)
    bool TimedOut = false;   // killed for running past the time limit
    std::string ErrorTail;   // the end of what it wrote to standard error
};

// Starts a child as RunProcess does, keeps the last maxErrorBytes of its
// standard error (standard input and output stay on /dev/null), and waits for
// it; a child still running after timeout is killed (SIGKILL) and reported
// as timed out. environment holds NAME=VALUE entries that replace the
// caller's for the child. A failed start raises as RunProcess does.
tProcessResult RunProcessCaptured(const std::vector<std::string>& arguments, const std::string& workingFolder,
                                  std::chrono::milliseconds timeout, size_t maxErrorBytes = 4096,
                                  const std::vector<std::string>& environment = {});

// Sends SIGTERM to every child that RunProcess is waiting for (used when the
// user interrupts a batch: no encoder is left running).
void TerminateRunningProcesses();

// "exit status N" or "killed by signal N" for a wait status; empty for a
// clean exit with status 0.
std::string DescribeWaitStatus(int status);
