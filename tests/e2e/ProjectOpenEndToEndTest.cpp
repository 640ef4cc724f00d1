// The open command of the program, as a user chooses a file: what the window then says, where the
// user looks for it and in the interface's language.

#include "e2e/ProgramSteps.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

namespace orvane::test {
namespace {

TEST(ProjectOpen, AFileThatIsNoProjectIsRefusedInChineseAndAProjectIsSaidOnTheStatusLine)
{
    QTemporaryDir folder;
    ProgramProcess program(QStringLiteral("opening"), folder.filePath(QStringLiteral("opening")));
    program.useHome(folder.filePath(QStringLiteral("home")));
    ASSERT_TRUE(program.start() && program.connect()) << program.errorString().toStdString();
    ASSERT_TRUE(done(program.ask(step("draw", {{"line", 1}}))));
    const QString project = folder.filePath(QStringLiteral("show.vdx"));
    ASSERT_TRUE(done(program.ask(step("save", {{"path", project}}))));

    const struct {
        const char* file;
        QByteArray content;
        const char* said; // in the box of the refused open
    } refused[] = {
        {"settings.json", R"({"format": "other"})", "打开失败: 该文件既不是 Orvane 工程，也不是受支持的旧版工程。"},
        {"future.json", R"({"format": "orvane-project", "schemaVersion": 99})", "打开失败: 不支持的 Orvane 工程版本：99"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.file);
        const QString path = folder.filePath(QString::fromLatin1(c.file));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(c.content) == c.content.size());
        file.close();
        const QJsonObject answer = program.ask(step("open", {{"path", path}}));
        ASSERT_TRUE(done(answer)) << compact(answer).toStdString();
        EXPECT_EQ(answer.value(QLatin1String("boxes")).toArray(), QJsonArray{QString::fromUtf8(c.said)})
            << compact(answer).toStdString();
        // The project that was open stays.
        EXPECT_EQ(answer.value(QLatin1String("path")).toString(), project);
        EXPECT_EQ(answer.value(QLatin1String("lines")).toInt(), 1);
    }

    const QJsonObject opened = program.ask(step("open", {{"path", project}}));
    ASSERT_TRUE(done(opened)) << compact(opened).toStdString();
    EXPECT_EQ(opened.value(QLatin1String("status")).toString(),
              QStringLiteral("工程加载完成：%1个灯点").arg(opened.value(QLatin1String("lamps")).toInteger()));
    EXPECT_TRUE(program.quit()) << program.errorString().toStdString();
}

} // namespace
} // namespace orvane::test
