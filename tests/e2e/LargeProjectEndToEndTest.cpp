// A project at the program's lamp limit, as a big installation has it, through the window: saved,
// opened again with the open command's progress window, an open cancelled half way, a line
// deleted and saved over the file its frames are read from, and a strip deleted on the canvas and
// saved at once.

#include "e2e/ProgramSteps.h"
#include "model/ProjectLimits.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

namespace orvane::test {
namespace {

TEST(LargeProject, TwoMillionLampsAreSavedAndOpenedAgainWithProgress)
{
    QTemporaryDir folder;
    ProgramProcess program(QStringLiteral("large"), folder.filePath(QStringLiteral("large")));
    program.useHome(folder.filePath(QStringLiteral("home")));
    ASSERT_TRUE(program.start() && program.connect()) << program.errorString().toStdString();

    const QJsonObject made = program.ask(
        step("makeLarge", {{"lamps", static_cast<qint64>(kMaxProjectLamps)}, {"frames", 300}}));
    ASSERT_TRUE(done(made)) << compact(made).toStdString();
    ASSERT_EQ(made.value(QLatin1String("lamps")).toInteger(), static_cast<qint64>(kMaxProjectLamps));
    const QString digest = made.value(QLatin1String("digest")).toString();

    const QString path = folder.filePath(QStringLiteral("installation.vdx"));
    const QJsonObject saved = program.ask(step("save", {{"path", path}}));
    ASSERT_TRUE(done(saved)) << compact(saved).toStdString();
    ASSERT_TRUE(QFileInfo::exists(path));
    EXPECT_FALSE(program.ask(step("project")).value(QLatin1String("modified")).toBool());

    // Opened again: the same project, read behind the progress window.
    const QJsonObject opened = program.ask(step("open", {{"path", path}}));
    ASSERT_TRUE(done(opened)) << compact(opened).toStdString();
    program.ask(step("project"));
    program.ask(step("state"));
    EXPECT_EQ(opened.value(QLatin1String("boxes")).toArray(), QJsonArray()) << compact(opened).toStdString();
    EXPECT_EQ(opened.value(QLatin1String("digest")).toString(), digest);
    EXPECT_EQ(opened.value(QLatin1String("path")).toString(), path);
    EXPECT_FALSE(opened.value(QLatin1String("modified")).toBool());
    // The window went on answering while the file was read: its progress window showed, and the
    // program went on running timers and drawing the stages.
    EXPECT_TRUE(opened.value(QLatin1String("open_window_shown")).toBool()) << compact(opened).toStdString();
    EXPECT_GE(opened.value(QLatin1String("open_ticks_shown")).toInt(), 3) << compact(opened).toStdString();
    EXPECT_FALSE(opened.value(QLatin1String("open_messages")).toArray().isEmpty()) << compact(opened).toStdString();

    // Cancelled while the lamps come in: the open project stays as it was.
    const QJsonObject cancelled = program.ask(step("open", {{"path", path}, {"cancel", true}}));
    ASSERT_TRUE(done(cancelled)) << compact(cancelled).toStdString();
    EXPECT_TRUE(cancelled.value(QLatin1String("open_window_shown")).toBool());
    EXPECT_EQ(cancelled.value(QLatin1String("boxes")).toArray(), QJsonArray()) << compact(cancelled).toStdString();
    EXPECT_EQ(cancelled.value(QLatin1String("status")).toString(), QStringLiteral("已取消打开工程。"));
    EXPECT_EQ(cancelled.value(QLatin1String("digest")).toString(), digest);
    EXPECT_EQ(cancelled.value(QLatin1String("path")).toString(), path);

    // A line deleted: every frame now reads its stored frame through a lamp mapping, which the
    // window encodes ahead for the save. Saved over the file those frames are read from, then
    // opened again: the project is the one the window held.
    ASSERT_TRUE(done(program.ask(step("deleteLamps", {{"line", 1}}))));
    const QJsonObject erased = program.ask(step("project"));
    ASSERT_LT(erased.value(QLatin1String("lamps")).toInteger(), static_cast<qint64>(kMaxProjectLamps));
    ASSERT_NE(erased.value(QLatin1String("digest")).toString(), digest);
    const QJsonObject savedAgain = program.ask(step("save", {{"path", path}}));
    ASSERT_TRUE(done(savedAgain)) << compact(savedAgain).toStdString();
    EXPECT_FALSE(program.ask(step("project")).value(QLatin1String("modified")).toBool());
    const QJsonObject reopened = program.ask(step("open", {{"path", path}}));
    ASSERT_TRUE(done(reopened)) << compact(reopened).toStdString();
    EXPECT_EQ(reopened.value(QLatin1String("digest")).toString(), erased.value(QLatin1String("digest")).toString());
    EXPECT_EQ(reopened.value(QLatin1String("lamps")).toInteger(), erased.value(QLatin1String("lamps")).toInteger());

    // A strip of 50,000 lamps chosen on the canvas, the Delete key, and the save at once, while the
    // deletion is still being applied: the save waits for it under its window, which says so, and
    // writes the project the window then shows, with no box.
    const QJsonObject strip = program.ask(step("deleteAndSave", {{"first", 100}, {"last", 149}}));
    ASSERT_TRUE(done(strip)) << compact(strip).toStdString();
    EXPECT_TRUE(strip.value(QLatin1String("pending_at_save")).toBool()) << compact(strip).toStdString();
    EXPECT_EQ(strip.value(QLatin1String("boxes")).toArray(), QJsonArray()) << compact(strip).toStdString();
    EXPECT_TRUE(strip.value(QLatin1String("save_messages")).toArray().contains(QStringLiteral("正在应用上一步编辑…")))
        << compact(strip).toStdString();
    EXPECT_FALSE(strip.value(QLatin1String("modified")).toBool());
    EXPECT_EQ(strip.value(QLatin1String("lamps")).toInteger(), reopened.value(QLatin1String("lamps")).toInteger() - 50'000);
    const QJsonObject stripOpened = program.ask(step("open", {{"path", path}}));
    ASSERT_TRUE(done(stripOpened)) << compact(stripOpened).toStdString();
    EXPECT_EQ(stripOpened.value(QLatin1String("digest")).toString().toStdString(),
              strip.value(QLatin1String("digest")).toString().toStdString());
    EXPECT_EQ(stripOpened.value(QLatin1String("lamps")).toInteger(), strip.value(QLatin1String("lamps")).toInteger());

    EXPECT_TRUE(program.quit()) << program.errorString().toStdString();
}

} // namespace
} // namespace orvane::test
