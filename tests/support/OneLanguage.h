#pragma once

#include <QRegularExpression>
#include <QString>

namespace orvane::test {

// Whether `text` speaks only the interface's language: no Chinese in the English one; in the
// Chinese one no Latin letters beyond the names of file formats, their fields and libraries
// (which the Chinese texts use too) and the `names` given (file paths, a user's names).
inline bool speaksOneLanguage(QString text, bool english, const QStringList& names = {})
{
    for (const QString& name : names)
        text.remove(name);
    if (english)
        return !text.contains(QRegularExpression(QStringLiteral("[\\x{3000}-\\x{9fff}\\x{ff00}-\\x{ffef}]")));
    for (const char* name : {"Orvane", "schema", "JSON", "VDX", "VD", "Qt", "Zstd", "Raw", "Base64", "CRC32", "LampId",
                             "UTF-8", "MiB", "GiB", "MB", "ms", "FPS"})
        text.remove(QRegularExpression(QStringLiteral("\\b%1\\b").arg(QRegularExpression::escape(QLatin1String(name)))));
    return !text.contains(QRegularExpression(QStringLiteral("[A-Za-z]")));
}

// Whether `text` says two things that cannot both be true, as an "invalid" file beside Qt's "no
// error occurred", or passes on a library's empty verdict.
inline bool contradictsItself(const QString& text)
{
    for (const char* said : {"no error", "没有错误", "unknown error", "未知错误"})
        if (text.contains(QString::fromUtf8(said), Qt::CaseInsensitive))
            return true;
    return false;
}

} // namespace orvane::test
