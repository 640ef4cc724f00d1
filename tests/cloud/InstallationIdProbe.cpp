// A second process for the installation identity tests: prints the identity read or created at
// the given path, or holds its lock file for a while.
//   orvane_installation_id_probe <path>
//   orvane_installation_id_probe --hold <path> <milliseconds>

#include "cloud/InstallationIdentity.h"

#include <QLockFile>
#include <QString>
#include <QThread>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--hold") == 0) {
        QLockFile lock(QString::fromLocal8Bit(argv[2]) + QStringLiteral(".lock"));
        if (!lock.lock())
            return 1;
        std::printf("locked\n");
        std::fflush(stdout);
        QThread::msleep(std::strtoul(argv[3], nullptr, 10));
        return 0;
    }
    if (argc != 2)
        return 2;
    std::printf("%s\n", qPrintable(orvane::runtimeInstallationId(QString::fromLocal8Bit(argv[1]))));
    return 0;
}
