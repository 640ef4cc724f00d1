// A program that ends on the termination signals as Orvane does. With "stuck" its event loop's
// thread is caught in a read of its standard input that never returns.

#include "app/TerminationSignalQuit.h"

#include <QCoreApplication>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    orvane::TerminationSignalQuit quit;
    const bool stuck = argc > 1 && std::strcmp(argv[1], "stuck") == 0;
    QTimer::singleShot(0, [stuck] {
        std::puts("ready");
        std::fflush(stdout);
        if (!stuck)
            return;
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) != 0 || errno == EINTR) {
        }
    });
    return QCoreApplication::exec();
}
