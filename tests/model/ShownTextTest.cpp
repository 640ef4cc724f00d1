// The one step between what the program says and what the user reads: a text in the interface's
// language, whichever language it was made in, its arguments kept.

#include "model/InterfaceLanguage.h"
#include "model/ShownText.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

struct Case {
    const char* made; // as a reader or the program makes it
    const char* chinese;
    const char* english;
};

// Both ways, and again: a text already in the interface's language comes back as it is.
void expectShown(const Case& c)
{
    const QString made = QString::fromUtf8(c.made);
    const QString chinese = QString::fromUtf8(c.chinese);
    const QString english = QString::fromUtf8(c.english);
    EXPECT_EQ(shownText(made, false), chinese) << c.made;
    EXPECT_EQ(shownText(made, true), english) << c.made;
    EXPECT_EQ(shownText(chinese, false), chinese) << c.made;
    EXPECT_EQ(shownText(english, true), english) << c.made;
    EXPECT_EQ(shownText(chinese, true), english) << c.made;
    EXPECT_EQ(shownText(english, false), chinese) << c.made;
}

TEST(ShownText, ReaderTextsOfEitherLanguageAreShownInTheInterfacesWithTheirArguments)
{
    const Case cases[] = {
        // Exact rows, of either language.
        {"动画作者工程数据缺失。", "动画作者工程数据缺失。", "The project's animation authoring data is missing."},
        {"Timeline contains a frame with an invalid duration.", "时间轴中有时长无效的帧。",
         "Timeline contains a frame with an invalid duration."},
        // Templates filled in, the figures kept.
        {"Timeline frame has 15 decoded color bytes; expected 12.", "时间轴帧解码后为 15 字节颜色数据，应为 12 字节。",
         "Timeline frame has 15 decoded color bytes; expected 12."},
        {"不支持的 Orvane 工程版本：10", "不支持的 Orvane 工程版本：10", "Unsupported Orvane schema version: 10"},
        // A reason after a colon is itself shown, a reader's text inside a text of the program.
        {"时间轴帧数据无效：Timeline frame has 15 decoded color bytes; expected 12.",
         "时间轴帧数据无效：时间轴帧解码后为 15 字节颜色数据，应为 12 字节。",
         "Invalid native timeline frame: Timeline frame has 15 decoded color bytes; expected 12."},
        {"恢复副本未能写入：Cannot lock a recovery copy in /r: Permission denied。稍后会自动重试。",
         "恢复副本未能写入：无法在 /r 中锁定恢复副本：没有访问权限。稍后会自动重试。",
         "The recovery copy could not be written: Cannot lock a recovery copy in /r: Permission denied. It will be "
         "retried."},
        {"无法打开 /srv/shows/a.json：No such file or folder", "无法打开 /srv/shows/a.json：文件或文件夹不存在",
         "Cannot open /srv/shows/a.json: No such file or folder"},
        // A list: each line by its own row, the count kept.
        {"Project validation failed:\nGraph 7 contains point id 0.\nGraph 7 contains an orphan edge.\n... and 3 more "
         "error(s)",
         "工程校验失败：\n线路 7 中有编号为 0 的灯点。\n线路 7 中有连到线路之外的连线。\n…另有 3 个错误",
         "Project validation failed:\nGraph 7 contains point id 0.\nGraph 7 contains an orphan edge.\n... and 3 more "
         "error(s)"},
        // Lines of either language in one text.
        {"Legacy project validation failed:\n连续贝塞尔须包含2到2048个节点。\nDefault lamp layer is missing.",
         "旧版工程校验失败：\n连续贝塞尔须包含2到2048个节点。\n缺少默认布灯层。",
         "Legacy project validation failed:\nA continuous Bezier path must have 2 to 2048 nodes.\nDefault lamp layer is "
         "missing."},
    };
    for (const Case& c : cases)
        expectShown(c);
}

// English is read back only through the interface's own table: a service's or a user's English
// that a cloud row happens to hold stays as it came, while the Chinese of the same row is read.
TEST(ShownText, TheCloudsRowsAreReadFromChineseOnly)
{
    EXPECT_EQ(shownCloudText(QStringLiteral("Moderator")), QStringLiteral("Moderator"));
    EXPECT_EQ(shownText(QStringLiteral("工程文件无法读取：Timeline contains a frame with an invalid duration."), false),
              QStringLiteral("工程文件无法读取：时间轴中有时长无效的帧。"));
    EXPECT_EQ(shownText(QStringLiteral("工程文件无法读取：Timeline contains a frame with an invalid duration."), true),
              QStringLiteral("The project file could not be read: Timeline contains a frame with an invalid duration."));
}

TEST(ShownText, AUsersTextInAPlaceholderIsKeptAsItIs)
{
    // Names that are rows themselves: an argument that is no reason is never translated.
    EXPECT_EQ(shownText(QStringLiteral("确定删除“打开失败”及其3帧吗？"), true),
              QStringLiteral("Delete “打开失败” and its 3 frames?"));
    EXPECT_EQ(shownText(QStringLiteral("Graph Open failed contains point id 0."), false),
              QStringLiteral("线路 Open failed 中有编号为 0 的灯点。"));
    // A line of a list is not taken by a row of one line whose argument would span two.
    EXPECT_EQ(shownText(QStringLiteral("Graph 1 contains point id 0.\nGraph 2 contains point id 0."), false),
              QStringLiteral("线路 1 中有编号为 0 的灯点。\n线路 2 中有编号为 0 的灯点。"));
}

TEST(ShownText, TextsWithoutARowStayAsTheyAre)
{
    for (const bool english : {false, true}) {
        EXPECT_EQ(shownText(QString(), english), QString());
        EXPECT_EQ(shownText(QStringLiteral("show.vdx"), english), QStringLiteral("show.vdx"));
        EXPECT_EQ(shownText(QStringLiteral("42 · 7"), english), QStringLiteral("42 · 7"));
        EXPECT_EQ(shownText(QStringLiteral("未知的文字\nunknown words"), english), QStringLiteral("未知的文字\nunknown words"));
    }
    EXPECT_TRUE(hasTextRow(QStringLiteral("Graph 3 contains an orphan edge.")));
    EXPECT_TRUE(hasTextRow(QStringLiteral("磁盘空间不足")));
    EXPECT_FALSE(hasTextRow(QStringLiteral("No space left on device")));
    EXPECT_FALSE(hasTextRow(QString()));
}

} // namespace
} // namespace orvane
