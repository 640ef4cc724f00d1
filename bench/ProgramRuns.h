#pragma once

// Starting the program (or another build of it, or an anchor) as a child process with fresh HOME
// and XDG folders and reading its trace lines: what the start-up and end benchmarks share.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>

#include <algorithm>
#include <vector>

namespace orvane::bench {

// The environment of a fresh user in `home`, with the program's trace on. On the X server of the
// caller's DISPLAY when there is one, else on the offscreen platform.
inline QProcessEnvironment freshEnvironment(const QString& home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    environment.insert(QStringLiteral("ORVANE_PERFORMANCE_TRACE"), QStringLiteral("1"));
    if (!environment.contains(QStringLiteral("DISPLAY")) && !environment.contains(QStringLiteral("WAYLAND_DISPLAY")))
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    else
        environment.remove(QStringLiteral("QT_QPA_PLATFORM")); // a benchmark's own offscreen choice
    return environment;
}

// Makes the runtime folder of a fresh home, owner-only as the platform wants it.
inline bool makeRuntimeFolder(const QString& home)
{
    const QString runtime = home + QStringLiteral("/runtime");
    return QDir(home).mkpath(QStringLiteral("runtime"))
           && QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The total_ms of the "main_window_visible" line, or a negative value when the line is not one.
inline double visibleMs(const QByteArray& line)
{
    const qsizetype brace = line.indexOf('{');
    if (!line.contains("ORVANE_PERFORMANCE") || brace < 0)
        return -1;
    const QJsonObject record = QJsonDocument::fromJson(line.mid(brace).trimmed()).object();
    if (record.value(QStringLiteral("stage")).toString() != QLatin1String("main_window_visible"))
        return -1;
    return record.value(QStringLiteral("total_ms")).toDouble();
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace orvane::bench
