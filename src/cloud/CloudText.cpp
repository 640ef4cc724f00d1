#include "cloud/CloudText.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <optional>
#include <vector>

namespace orvane {

namespace {

struct TextPattern {
    QRegularExpression regex;
    QString english;
    std::vector<int> placeholders; // numbers in the order they appear in the name
    qsizetype literalLength = 0;
};

struct CloudTextTable {
    QJsonObject exact;
    std::vector<TextPattern> patterns; // largest literal length first
};

const QRegularExpression& placeholderExpression()
{
    static const QRegularExpression expression(QStringLiteral("%([1-9][0-9]?)"));
    return expression;
}

CloudTextTable loadCloudTextTable()
{
    CloudTextTable table;
    QFile file(QStringLiteral(":/orvane/cloud_ui_zh_en.json"));
    if (!file.open(QIODevice::ReadOnly))
        return table;
    table.exact = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = table.exact.constBegin(); it != table.exact.constEnd(); ++it) {
        const QString& name = it.key();
        TextPattern pattern;
        QString expression = QStringLiteral("\\A");
        qsizetype from = 0;
        auto matches = placeholderExpression().globalMatch(name);
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            const QString literal = name.mid(from, match.capturedStart() - from);
            expression += QRegularExpression::escape(literal) + QStringLiteral("(.*?)");
            pattern.literalLength += literal.size();
            pattern.placeholders.push_back(match.captured(1).toInt());
            from = match.capturedEnd();
        }
        if (pattern.placeholders.empty())
            continue;
        const QString rest = name.mid(from);
        expression += QRegularExpression::escape(rest) + QStringLiteral("\\z");
        pattern.literalLength += rest.size();
        pattern.regex = QRegularExpression(expression, QRegularExpression::DotMatchesEverythingOption);
        if (!pattern.regex.isValid())
            continue;
        pattern.english = it.value().toString();
        table.patterns.push_back(std::move(pattern));
    }
    std::stable_sort(table.patterns.begin(), table.patterns.end(),
                     [](const TextPattern& a, const TextPattern& b) { return a.literalLength > b.literalLength; });
    return table;
}

const CloudTextTable& cloudTextTable()
{
    static const CloudTextTable table = loadCloudTextTable();
    return table;
}

// Fills the English row with the captures of an accepted pattern.
std::optional<QString> applyPattern(const TextPattern& pattern, const QString& text)
{
    const QRegularExpressionMatch match = pattern.regex.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    std::vector<std::optional<QString>> arguments(100);
    for (std::size_t i = 0; i < pattern.placeholders.size(); ++i) {
        const QString captured = match.captured(static_cast<int>(i) + 1);
        std::optional<QString>& slot = arguments[static_cast<std::size_t>(pattern.placeholders[i])];
        if (slot && *slot != captured)
            return std::nullopt; // a placeholder repeated with different arguments
        slot = captured;
    }
    QString result;
    qsizetype from = 0;
    auto matches = placeholderExpression().globalMatch(pattern.english);
    while (matches.hasNext()) {
        const QRegularExpressionMatch placeholder = matches.next();
        result += pattern.english.mid(from, placeholder.capturedStart() - from);
        const auto& argument = arguments[static_cast<std::size_t>(placeholder.captured(1).toInt())];
        result += argument ? *argument : placeholder.captured(0);
        from = placeholder.capturedEnd();
    }
    return result + pattern.english.mid(from);
}

QString translate(const QString& text)
{
    const CloudTextTable& table = cloudTextTable();
    const auto exact = table.exact.constFind(text);
    if (exact != table.exact.constEnd())
        return exact.value().isString() ? exact.value().toString() : text;
    for (const TextPattern& pattern : table.patterns)
        if (std::optional<QString> translated = applyPattern(pattern, text))
            return *translated;
    if (!text.contains(QLatin1Char('\n')))
        return text;
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines)
        line = line.isEmpty() ? line : translate(line);
    return lines.join(QLatin1Char('\n'));
}

} // namespace

QString translateCloudText(const QString& text)
{
    if (!isEnglishUi() || text.isEmpty())
        return text;
    return translate(text);
}

QString translateCloudTextUtf8(const char* text) { return translateCloudText(QString::fromUtf8(text)); }

QString cloudLocalTimeText(const QString& serviceTime)
{
    // "yyyy-MM-dd" alone has no time of day to move into the local zone.
    if (serviceTime.size() <= 10)
        return serviceTime;
    QDateTime time = QDateTime::fromString(serviceTime, Qt::ISODateWithMs);
    if (!time.isValid())
        time = QDateTime::fromString(serviceTime, Qt::ISODate);
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : serviceTime;
}

} // namespace orvane
