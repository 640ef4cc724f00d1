// A program that ends on the termination signals as Orvane does. With "stuck" its event loop's
// thread is caught in a read of its standard input that never returns; with "stuck-teardown" that
// happens after the event loop ended, while the handler still lives (a window's teardown waiting on
// a display that no longer answers); with "stuck-exit" after the handler is gone too.

#include "app/TerminationSignalQuit.h"

#include <QCoreApplication>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <unistd.h>

namespace {

void say(const char* text)
{
    std::puts(text);
    std::fflush(stdout);
}

void readForEver()
{
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) != 0 || errno == EINTR) {
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const char* mode = argc > 1 ? argv[1] : "";
    int code = 0;
    {
        std::optional<orvane::TerminationSignalQuit> quit(std::in_place);
        const bool stuck = std::strcmp(mode, "stuck") == 0;
        QTimer::singleShot(0, [stuck] {
            say("ready");
            if (stuck)
                readForEver();
        });
        code = QCoreApplication::exec();
        say("tearing down");
        if (std::strcmp(mode, "stuck-teardown") == 0)
            readForEver();
        quit.reset();
        if (std::strcmp(mode, "stuck-exit") == 0)
            readForEver();
    }
    return code;
}
