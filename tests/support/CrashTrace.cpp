/*
 * Sets one handler for five fatal signals. It prints through write() and backtrace_symbols_fd(),
 * neither of which allocates, since the crash may have struck inside malloc.
 */
#include "support/CrashTrace.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace orvane::test {

namespace {

void writeText(const char* text)
{
    const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

const char* signalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "?";
    }
}

// The raised signal is blocked while its own handler runs, so it stays pending and ends the
// process by the default action once this function returns.
void onCrash(int signal)
{
    // Only async-signal-safe calls: backtrace() was loaded before any crash could come.
    writeText("\n*** crashed with ");
    writeText(signalName(signal));
    writeText("; the crashing thread's stack:\n");
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

} // namespace

void installCrashTrace()
{
    void* warmUp[1];
    ::backtrace(warmUp, 1); // loads the unwinder now, outside any signal handler
    struct sigaction action {};
    action.sa_handler = onCrash;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND restores the default action on entry. SA_ONSTACK matters only in threads that
    // have set up an alternate stack with sigaltstack().
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_ONSTACK);
    for (int signal : std::array{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        ::sigaction(signal, &action, nullptr);
}

} // namespace orvane::test
