// The open command of the program, as a user chooses a file: what the window then says, where the
// user looks for it and in the interface's language.

#include "e2e/ProgramSteps.h"
#include "support/OneLanguage.h"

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

// A save the system refuses (a read-only folder, a full disk, a file where a folder belongs) is
// said in the box in the interface's language, its reason in words of the program's own. The
// folders are mounts of the program's own, in a user and mount namespace of its own, so nothing
// of the machine's is touched.
TEST(ProjectOpen, ASaveTheSystemRefusesIsSaidInTheInterfacesLanguage)
{
    QTemporaryDir folder;
    const struct {
        const char* what;
        const char* prepare; // done to the folder ($0) as the program sees it
        const char* chinese; // the reason, as the box says it
        const char* english;
    } causes[] = {
        {"read-only", R"(mkdir -p "$0" && mount --bind -o ro "$0" "$0")", "文件系统为只读", "Read-only file system"},
        {"full", R"(mkdir -p "$0" && mount -t tmpfs -o size=256k tmpfs "$0" && { cat /dev/zero > "$0/filler" 2>/dev/null; test -s "$0/filler"; })",
         "磁盘空间不足", "No space left on the disk"},
        {"a-file", R"(echo in-the-way > "$0")", "路径中的一部分不是文件夹", "A part of the path is not a folder"},
    };
    for (const bool english : {false, true}) {
        SCOPED_TRACE(english ? "English" : "Chinese");
        const QString name = english ? QStringLiteral("english") : QStringLiteral("chinese");
        ProgramProcess program(name, folder.filePath(name));
        program.useHome(folder.filePath(QStringLiteral("home")));
        program.setLauncher({QStringLiteral("unshare"), QStringLiteral("--map-root-user"), QStringLiteral("--mount")});
        ASSERT_TRUE(program.start()) << program.errorString().toStdString();
        if (!program.connect())
            GTEST_SKIP() << "no namespace of its own here: " << program.errorString().toStdString();
        ASSERT_TRUE(done(program.ask(step("language", {{"english", english}}))));
        ASSERT_TRUE(done(program.ask(step("draw", {{"line", 1}}))));
        for (const auto& cause : causes) {
            SCOPED_TRACE(cause.what);
            const QString place = folder.filePath(name + QLatin1Char('-') + QLatin1String(cause.what));
            if (!runOnFolder(&program, QString::fromUtf8(cause.prepare), place)) {
                EXPECT_TRUE(program.quit()) << program.errorString().toStdString();
                GTEST_SKIP() << "no mounts of its own here";
            }
            const QString path = place + QStringLiteral("/show.vdx");
            const QJsonObject answer = program.ask(step("save", {{"path", path}}));
            ASSERT_TRUE(done(answer)) << compact(answer).toStdString();
            const QJsonArray boxes = answer.value(QLatin1String("boxes")).toArray();
            ASSERT_EQ(boxes.size(), 1) << compact(answer).toStdString();
            const QString said = boxes[0].toString();
            EXPECT_TRUE(said.startsWith(english ? QStringLiteral("Save failed: ") : QStringLiteral("保存失败: ")))
                << said.toStdString();
            EXPECT_TRUE(said.contains(QString::fromUtf8(english ? cause.english : cause.chinese))) << said.toStdString();
            EXPECT_TRUE(speaksOneLanguage(said, english, {path, place})) << said.toStdString();
            EXPECT_FALSE(contradictsItself(said)) << said.toStdString();
        }
        EXPECT_TRUE(program.quit()) << program.errorString().toStdString();
    }
}

} // namespace
} // namespace orvane::test
