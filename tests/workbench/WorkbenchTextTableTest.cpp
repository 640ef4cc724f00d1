// The workbench's Chinese texts and its English table: every Chinese text the workbench's code
// writes has a row, and every row keeps the placeholders of its text.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

namespace orvane {
namespace {

// Texts shown unchanged in both languages.
const QSet<QString> kUntranslated = {
    QStringLiteral("保存后关闭"),
    QStringLiteral("中文"),
    QStringLiteral("L、C、PL、COPY x y、AR、ARRAYPATH、ARRAYPOLAR"),
    QStringLiteral("Line%1 · %2 · %3灯"), // only its suffix is translated
};

QJsonObject table()
{
    QFile file(QStringLiteral(":/orvane/workbench_zh_en.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    return document.object();
}

QStringList placeholders(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral(R"(%(?:[1-9][0-9]?|[-0-9.]*[sdfgxu]))"));
    QStringList found;
    for (const QRegularExpressionMatch& match : pattern.globalMatch(text))
        found << match.captured();
    return found;
}

TEST(WorkbenchTextTable, EveryRowKeepsItsPlaceholders)
{
    const QJsonObject rows = table();
    ASSERT_FALSE(rows.isEmpty());
    static const QRegularExpression chinese(QStringLiteral("[\\x{4e00}-\\x{9fff}]"));
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        ASSERT_TRUE(it.value().isString()) << it.key().toStdString();
        const QString english = it.value().toString();
        EXPECT_FALSE(english.trimmed().isEmpty()) << it.key().toStdString();
        EXPECT_FALSE(english.contains(chinese)) << it.key().toStdString();
        QStringList source = placeholders(it.key());
        QStringList translated = placeholders(english);
        // Qt's numbered placeholders may move; the others must keep their order.
        if (!source.isEmpty() && source.front().size() <= 3 && source.front()[1].isDigit()) {
            source.sort();
            translated.sort();
        }
        EXPECT_EQ(translated, source) << it.key().toStdString();
        EXPECT_EQ(english.count(QLatin1Char('\n')), it.key().count(QLatin1Char('\n'))) << it.key().toStdString();
    }
}

TEST(WorkbenchTextTable, EveryChineseTextOfTheWorkbenchHasARow)
{
    const QJsonObject rows = table();
    // Adjacent literals are one string, as the compiler joins them.
    static const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\]|\\.)*)"(?:\s*"((?:[^"\\]|\\.)*)")*)re"));
    static const QRegularExpression piece(QStringLiteral(R"re("((?:[^"\\]|\\.)*)")re"));
    static const QRegularExpression chinese(QStringLiteral("[\\x{4e00}-\\x{9fff}]"));
    const QDir folder(QStringLiteral(ORVANE_SOURCE_DIR "/workbench"));
    const QStringList sources = folder.entryList({QStringLiteral("*.cpp")}, QDir::Files);
    ASSERT_FALSE(sources.isEmpty());
    for (const QString& name : sources) {
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString code = QString::fromUtf8(file.readAll());
        for (const QRegularExpressionMatch& match : literal.globalMatch(code)) {
            QString text;
            for (const QRegularExpressionMatch& part : piece.globalMatch(match.captured(0)))
                text += part.captured(1);
            if (!text.contains(chinese) || kUntranslated.contains(text))
                continue;
            text.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
            EXPECT_TRUE(rows.contains(text)) << name.toStdString() << ": " << text.toStdString();
        }
    }
}

// Texts that code outside the workbench turns into the interface's language through the same
// table (a reader's error, a message of the main window) have their rows too.
TEST(WorkbenchTextTable, EveryTextTranslatedThroughTheTableElsewhereHasARow)
{
    const QJsonObject rows = table();
    static const QRegularExpression call(
        QStringLiteral(R"re(interfaceText\(\s*(?:QStringLiteral\(\s*)?"((?:[^"\\]|\\.)*)"\s*\)?\s*\))re"));
    QStringList found;
    for (const QString& folder : {QStringLiteral("model"), QStringLiteral("storage"), QStringLiteral("shell")}) {
        const QDir sources(QStringLiteral(ORVANE_SOURCE_DIR "/") + folder);
        for (const QString& name : sources.entryList({QStringLiteral("*.cpp")}, QDir::Files)) {
            QFile file(sources.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const QString code = QString::fromUtf8(file.readAll());
            for (const QRegularExpressionMatch& match : call.globalMatch(code)) {
                const QString text = match.captured(1).replace(QStringLiteral("\\n"), QStringLiteral("\n"));
                found << text;
                EXPECT_TRUE(rows.contains(text)) << folder.toStdString() << "/" << name.toStdString() << ": "
                                                 << text.toStdString();
            }
        }
    }
    // The readers' texts are among them.
    EXPECT_TRUE(found.contains(QStringLiteral("该文件既不是 Orvane 工程，也不是受支持的旧版工程。")));
}

} // namespace
} // namespace orvane
