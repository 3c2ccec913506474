#include "cli/Signals.h"

#include <csignal>
#include <unistd.h>

#include "core/base/SafeFile.h"

namespace {

volatile sig_atomic_t caughtSignal = 0;
volatile sig_atomic_t stopsItself = 0;  // compress: the pass polls caughtSignal
volatile sig_atomic_t outputsWritten = 0;

void OnSignal(int signal) {
    caughtSignal = signal;
    if (outputsWritten) return;
    RemoveTemporaryFiles();
    if (!stopsItself) {
        static const char text[] = "tarvex-cli: interrupted\n";
        const ssize_t ignored = ::write(STDERR_FILENO, text, sizeof text - 1);
        (void)ignored;
        ::_exit(130);
    }
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

void HandleSignals() {
    caughtSignal = 0;
    stopsItself = 0;
    outputsWritten = 0;
    struct sigaction action{};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (int signal : kStopSignals) ::sigaction(signal, &action, nullptr);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

int CaughtSignal() { return caughtSignal; }

void LetPassStopItself() { stopsItself = 1; }

void MarkOutputsWritten() { outputsWritten = 1; }
