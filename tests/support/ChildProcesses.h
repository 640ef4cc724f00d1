#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <sys/types.h>

#include <vector>

namespace orvane::test {

// The child processes of `parent` that still run (zombies left out), only those named `name` when
// it is given.
inline std::vector<pid_t> runningChildren(qint64 parent, const QByteArray& name = {})
{
    std::vector<pid_t> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const int pid = entry.toInt(&numeric);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!numeric || !stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state parent ..."; the name may hold spaces and brackets.
        const QByteArray text = stat.readAll();
        const qsizetype open = text.indexOf('(');
        const qsizetype close = text.lastIndexOf(')');
        if (open < 0 || close <= open)
            continue;
        const QList<QByteArray> rest = text.mid(close + 2).split(' ');
        if (rest.size() > 1 && rest[1].toLongLong() == parent && rest[0] != "Z"
            && (name.isEmpty() || text.mid(open + 1, close - open - 1) == name))
            found.push_back(static_cast<pid_t>(pid));
    }
    return found;
}

} // namespace orvane::test
