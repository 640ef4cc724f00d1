/*
 * Splits typed commands into words and turns the words into numbers or command kinds. A word
 * should pass through normalizeCommandWord before classifyCommandWord, whose comparisons are
 * case-sensitive. Bad numbers end in refuse, except in parseCommandInteger, which returns false so
 * that a caller can try another reading.
 */
#include "workbench/CommandLine.h"

#include "model/ProjectLimits.h"
#include "model/Refusal.h"

#include <QRegularExpression>

#include <cmath>

namespace orvane {

QStringList tokenizeCommand(const QString& text)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return text.trimmed().split(blanks, Qt::SkipEmptyParts);
}

QString normalizeCommandWord(const QString& word)
{
    QString normal = word.toUpper();
    qsizetype start = 0;
    while (start < normal.size() && (normal[start] == QLatin1Char('_') || normal[start] == QLatin1Char('.')))
        ++start;
    return normal.mid(start);
}

double parseCommandNumber(const QString& text)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    // The finite test is needed on its own: a NaN compares false with the limit and would slip
    // through.
    if (!ok || !std::isfinite(value) || std::abs(value) > kCoordinateLimit)
        refuse("坐标或参数须为有限数，绝对值不超过1e9。");
    return value;
}

bool parseCommandInteger(const QString& text, int& value)
{
    static const QRegularExpression integer(QStringLiteral("^-?[0-9]+$"));
    // The pattern settles the form, refusing "+5" and "1.0"; toInt below then refuses what does
    // not fit, such as 2147483648. On failure value keeps what it held.
    if (!integer.match(text).hasMatch())
        return false;
    bool ok = false;
    const int parsed = text.toInt(&ok, 10);
    if (ok)
        value = parsed;
    return ok;
}

int parseCommandCount(const QString& text)
{
    int value = 0;
    if (!parseCommandInteger(text, value))
        refuse("阵列份数和路径编号须为十进制整数。");
    return value;
}

CommandWordKind classifyCommandWord(const QString& word, bool designWorkspace)
{
    // Outside the design workspace COPY matches nothing below and ends as Other, while the short
    // forms stay copy words everywhere.
    if (word == QLatin1String("CO") || word == QLatin1String("CP") || word == QLatin1String("OPY")
        || (designWorkspace && word == QLatin1String("COPY")))
        return CommandWordKind::Copy;
    if (word == QLatin1String("L") || word == QLatin1String("LINE"))
        return CommandWordKind::Line;
    if (word == QLatin1String("C") || word == QLatin1String("CIRCLE"))
        return CommandWordKind::Circle;
    if (word == QLatin1String("PL") || word == QLatin1String("PLINE") || word == QLatin1String("PATH"))
        return CommandWordKind::Path;
    if (word == QLatin1String("AR") || word == QLatin1String("ARRAY") || word == QLatin1String("ARRAYRECT")
        || word == QLatin1String("ARRAYPATH") || word == QLatin1String("ARRAYPOLAR"))
        return CommandWordKind::Array;
    return CommandWordKind::Other;
}

} // namespace orvane
