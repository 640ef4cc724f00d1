#include "model/ShownText.h"

#include "model/InterfaceLanguage.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <vector>

namespace orvane {

namespace {

const QRegularExpression& placeholderExpression()
{
    static const QRegularExpression expression(QStringLiteral("%([1-9][0-9]?)"));
    return expression;
}

// Whether the placeholder at `at` in `text` stands for a reason: it follows a colon or starts a
// line, as in "无法打开 %1：%2" or "Project validation failed:\n%1".
bool isReason(const QString& text, qsizetype at)
{
    qsizetype i = at - 1;
    while (i >= 0 && text.at(i) == QLatin1Char(' '))
        --i;
    if (i < 0)
        return false;
    const QChar before = text.at(i);
    return before == QLatin1Char(':') || before == QChar(0xff1a) || before == QLatin1Char('\n');
}

struct Row {
    QString chinese;
    QString english;
};

struct Pattern {
    QRegularExpression regex;    // an argument that is no reason stays on its line
    QRegularExpression spanning; // any argument may run over several lines
    std::size_t row = 0;
    std::vector<int> numbers;        // the placeholders in the order the matched text has them
    QHash<int, bool> reasons;        // by placeholder number
    qsizetype literalLength = 0;
};

// The rows of the given tables, the first table's first where two have a text. Each table says
// whether its English is a language the program makes texts in: the interface's table holds the
// readers' English texts and is read both ways; the others only from Chinese, so that English a
// service or a user wrote (a role's label, a name) is never taken for one of the program's texts.
class TextRows {
public:
    struct Table {
        const char* resource;
        bool readFromEnglish;
    };

    explicit TextRows(std::initializer_list<Table> tables)
    {
        for (const Table& table : tables) {
            QFile file(QString::fromLatin1(table.resource));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QJsonObject rows = QJsonDocument::fromJson(file.readAll()).object();
            for (auto it = rows.constBegin(); it != rows.constEnd(); ++it) {
                if (!it.value().isString() || chinese_.contains(it.key()))
                    continue;
                rows_.push_back(Row{it.key(), it.value().toString()});
                const std::size_t row = rows_.size() - 1;
                chinese_.insert(rows_.back().chinese, row);
                addPattern(rows_.back().chinese, row);
                if (!table.readFromEnglish)
                    continue;
                if (!english_.contains(rows_.back().english))
                    english_.insert(rows_.back().english, row);
                addPattern(rows_.back().english, row);
            }
        }
        std::stable_sort(patterns_.begin(), patterns_.end(),
                         [](const Pattern& a, const Pattern& b) { return a.literalLength > b.literalLength; });
    }

    QString shown(const QString& text, bool english) const
    {
        if (text.isEmpty())
            return text;
        {
            const std::lock_guard lock(cacheMutex_);
            const auto found = cache_[english].constFind(text);
            if (found != cache_[english].constEnd())
                return found.value();
        }
        QString result = shownAt(text, english, 0);
        const std::lock_guard lock(cacheMutex_);
        QHash<QString, QString>& cache = cache_[english];
        if (cache.size() >= 1024)
            cache.clear();
        cache.insert(text, result);
        return result;
    }

    bool has(const QString& text) const
    {
        if (chinese_.contains(text) || english_.contains(text))
            return true;
        return std::any_of(patterns_.begin(), patterns_.end(),
                           [&](const Pattern& pattern) { return pattern.regex.match(text).hasMatch(); });
    }

private:
    void addPattern(const QString& text, std::size_t row)
    {
        Pattern pattern;
        pattern.row = row;
        QString expression = QStringLiteral("\\A");
        QString spanning = expression;
        bool hasLetter = false;
        qsizetype from = 0;
        const auto addLiteral = [&](const QString& literal) {
            expression += QRegularExpression::escape(literal);
            spanning += QRegularExpression::escape(literal);
            pattern.literalLength += literal.size();
            hasLetter = hasLetter || std::any_of(literal.begin(), literal.end(), [](QChar c) { return c.isLetter(); });
        };
        for (const QRegularExpressionMatch& match : placeholderExpression().globalMatch(text)) {
            addLiteral(text.mid(from, match.capturedStart() - from));
            const int number = match.captured(1).toInt();
            const bool reason = isReason(text, match.capturedStart());
            // A reason may run over several lines; any other argument stays on its line, so that
            // a row of one line does not take a list of them for itself before its lines are
            // read one by one.
            expression += reason ? QStringLiteral("(.*?)") : QStringLiteral("([^\\n]*?)");
            spanning += QStringLiteral("(.*?)");
            pattern.numbers.push_back(number);
            pattern.reasons[number] = pattern.reasons.value(number) || reason;
            from = match.capturedEnd();
        }
        if (pattern.numbers.empty())
            return;
        addLiteral(text.mid(from));
        // A template of placeholders and punctuation alone would take any text for itself.
        if (!hasLetter)
            return;
        expression += QStringLiteral("\\z");
        spanning += QStringLiteral("\\z");
        pattern.regex = QRegularExpression(expression, QRegularExpression::DotMatchesEverythingOption);
        pattern.spanning = QRegularExpression(spanning, QRegularExpression::DotMatchesEverythingOption);
        if (pattern.regex.isValid() && pattern.spanning.isValid())
            patterns_.push_back(std::move(pattern));
    }

    // The template of `pattern`'s row in the language wanted, filled with what `text` holds in
    // place of its placeholders; nothing when the pattern does not take the text.
    std::optional<QString> applied(const Pattern& pattern, const QString& text, bool english, int depth,
                                   bool spanning = false) const
    {
        const QRegularExpressionMatch match = (spanning ? pattern.spanning : pattern.regex).match(text);
        if (!match.hasMatch())
            return std::nullopt;
        QHash<int, QString> arguments;
        for (std::size_t i = 0; i < pattern.numbers.size(); ++i) {
            const QString captured = match.captured(static_cast<int>(i) + 1);
            const auto known = arguments.constFind(pattern.numbers[i]);
            if (known != arguments.constEnd() && known.value() != captured)
                return std::nullopt; // a placeholder repeated with different arguments
            arguments.insert(pattern.numbers[i], captured);
        }
        const Row& row = rows_[pattern.row];
        const QString& wanted = english ? row.english : row.chinese;
        QString result;
        qsizetype from = 0;
        for (const QRegularExpressionMatch& placeholder : placeholderExpression().globalMatch(wanted)) {
            result += wanted.mid(from, placeholder.capturedStart() - from);
            const int number = placeholder.captured(1).toInt();
            const auto argument = arguments.constFind(number);
            if (argument == arguments.constEnd())
                result += placeholder.captured(0);
            else if (pattern.reasons.value(number))
                result += shownAt(argument.value(), english, depth + 1);
            else
                result += argument.value();
            from = placeholder.capturedEnd();
        }
        return result + wanted.mid(from);
    }

    QString shownAt(const QString& text, bool english, int depth) const
    {
        if (text.isEmpty() || depth > 8)
            return text;
        const auto chinese = chinese_.constFind(text);
        if (chinese != chinese_.constEnd())
            return english ? rows_[chinese.value()].english : text;
        const auto inEnglish = english_.constFind(text);
        if (inEnglish != english_.constEnd())
            return english ? text : rows_[inEnglish.value()].chinese;
        for (const Pattern& pattern : patterns_)
            if (std::optional<QString> filled = applied(pattern, text, english, depth))
                return *filled;
        if (!text.contains(QLatin1Char('\n')))
            return text;
        QStringList lines = text.split(QLatin1Char('\n'));
        for (QString& line : lines)
            line = shownAt(line, english, depth + 1);
        QString byLines = lines.join(QLatin1Char('\n'));
        if (byLines != text)
            return byLines;
        // No line has a row of its own: a row whose argument runs over the lines.
        for (const Pattern& pattern : patterns_)
            if (std::optional<QString> filled = applied(pattern, text, english, depth, true))
                return *filled;
        return text;
    }

    std::vector<Row> rows_;
    QHash<QString, std::size_t> chinese_;
    QHash<QString, std::size_t> english_;
    std::vector<Pattern> patterns_;
    mutable std::mutex cacheMutex_;
    mutable std::array<QHash<QString, QString>, 2> cache_;
};

const TextRows& workbenchRows()
{
    static const TextRows rows{{":/orvane/workbench_zh_en.json", true}, {":/orvane/cloud_ui_zh_en.json", false}};
    return rows;
}

const TextRows& cloudRows()
{
    static const TextRows rows{{":/orvane/cloud_ui_zh_en.json", false}, {":/orvane/workbench_zh_en.json", true}};
    return rows;
}

} // namespace

QString shownText(const QString& text) { return workbenchRows().shown(text, isEnglishUi()); }

QString shownText(const QString& text, bool english) { return workbenchRows().shown(text, english); }

bool hasTextRow(const QString& text) { return !text.isEmpty() && workbenchRows().has(text); }

QString shownCloudText(const QString& text) { return cloudRows().shown(text, isEnglishUi()); }

} // namespace orvane
