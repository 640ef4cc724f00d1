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
// table (a message of the main window, a system's reason) have their rows too.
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
    // The words of a file device's error code are among them.
    EXPECT_TRUE(found.contains(QStringLiteral("写入文件时出错")));
}

// Every text the project readers and the project check can give has its row in the other
// language: the readers say things in Chinese and in the English of the file formats, and the
// step that shows a text finds either by its row. A text made of a lead and a reason ("...：" and
// what follows) is found by its template.
TEST(WorkbenchTextTable, EveryTextOfTheReadersHasARowInTheOtherLanguage)
{
    const QJsonObject rows = table();
    QSet<QString> english;
    for (auto it = rows.begin(); it != rows.end(); ++it)
        english.insert(it.value().toString());
    static const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\\n]|\\.)*)")re"));
    static const QRegularExpression chinese(QStringLiteral("[\\x{4e00}-\\x{9fff}]"));
    // English texts handed to the user: what is thrown, reported or returned as a failure.
    static const QRegularExpression handedOn(QStringLiteral(
        R"re((?:throw\s+[\w:]+\(|report\(|return\s+|Refusal\(|failure\(|writeError\(error,\s*|warnings\.append\(|heading\s*=\s*|requireValid\([^,]+,\s*)\s*(?:QStringLiteral\(\s*)?"((?:[^"\\\n]|\\.)*)")re"));
    const QStringList readers{
        QStringLiteral("storage/ProjectFile.cpp"),       QStringLiteral("storage/NativeProjectJson.cpp"),
        QStringLiteral("storage/ProjectFieldCodecs.cpp"), QStringLiteral("storage/LegacyProjectJson.cpp"),
        QStringLiteral("storage/VdxRepository.cpp"),     QStringLiteral("storage/ContainerDesignTables.cpp"),
        QStringLiteral("storage/FrameBlockCodec.cpp"),   QStringLiteral("storage/FrameFileStore.cpp"),
        QStringLiteral("storage/DurableFile.cpp"),       QStringLiteral("storage/AnimationAuthoringJson.cpp"),
        QStringLiteral("storage/TemplateMappingJson.cpp"), QStringLiteral("storage/RecoveryCopy.cpp"),
        QStringLiteral("model/ProjectValidation.cpp"),   QStringLiteral("model/AnimationValidation.cpp"),
        QStringLiteral("model/BezierPath.cpp"),          QStringLiteral("model/ReferenceImage.cpp"),
        QStringLiteral("model/SystemErrorText.cpp"),
    };
    // Names a reader gives things, never a message of its own.
    const QSet<QString> names{QStringLiteral("底图")};
    const auto hasRow = [&](const QString& text) {
        if (rows.contains(text) || rows.contains(text + QStringLiteral("%1")))
            return true;
        return english.contains(text) || english.contains(text + QStringLiteral("%1"));
    };
    for (const QString& reader : readers) {
        QFile file(QStringLiteral(ORVANE_SOURCE_DIR "/") + reader);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << reader.toStdString();
        const QString code = QString::fromUtf8(file.readAll());
        int checked = 0;
        for (const QRegularExpressionMatch& match : literal.globalMatch(code)) {
            const QString text = match.captured(1).replace(QStringLiteral("\\n"), QStringLiteral("\n"));
            if (!text.contains(chinese) || names.contains(text))
                continue;
            ++checked;
            EXPECT_TRUE(hasRow(text)) << reader.toStdString() << ": " << text.toStdString();
        }
        for (const QRegularExpressionMatch& match : handedOn.globalMatch(code)) {
            const QString text = match.captured(1).replace(QStringLiteral("\\n"), QStringLiteral("\n"));
            // Texts without words (a number's format) say nothing to translate.
            if (text.contains(chinese) || !text.contains(QRegularExpression(QStringLiteral("[A-Za-z]{2}"))))
                continue;
            ++checked;
            EXPECT_TRUE(hasRow(text)) << reader.toStdString() << ": " << text.toStdString();
        }
        EXPECT_GT(checked, 0) << reader.toStdString();
    }
    // The point lists' messages are made of a list's name and a fixed end: each whole has a row.
    for (const QString& end : {QStringLiteral(" contains point id 0."), QStringLiteral(" contains duplicate point ids."),
                               QStringLiteral(" contains a point with invalid geometry.")}) {
        EXPECT_TRUE(english.contains(QStringLiteral("Background grid") + end)) << end.toStdString();
        EXPECT_TRUE(english.contains(QStringLiteral("Graph %1") + end)) << end.toStdString();
    }
    EXPECT_TRUE(english.contains(QStringLiteral("Graph %1 contains an orphan edge.")));
    EXPECT_TRUE(english.contains(QStringLiteral("... and %1 more error(s)")));
}

} // namespace
} // namespace orvane
