/*
 * Checks how the cloud client's Chinese texts become English and how service times are displayed.
 * The translation hangs on a shared switch: while it is off a text comes back unchanged, and while
 * it is on exact rows, patterns and separate lines are matched. Tests that need English hold a
 * guard object that resets the switch. The last test reads the table and then the C++ sources
 * themselves, so a Chinese literal added there without a row fails here.
 */
#include "cloud/CloudText.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Switches to English for one scope. The destructor also runs when an ASSERT leaves the test
// early, so the next test starts in Chinese.
struct EnglishUi {
    EnglishUi() { setEnglishUi(true); }
    ~EnglishUi() { setEnglishUi(false); }
};

TEST(CloudText, ChineseInterfaceLeavesTextsAlone)
{
    setEnglishUi(false);
    EXPECT_EQ(translateCloudText("上传超时。"), "上传超时。");
}

TEST(CloudText, ExactRowsPatternsAndLines)
{
    const EnglishUi english;
    struct Case {
        QString text;
        QString expected;
    };
    // A pattern is matched against the whole text before it is split: "确认第一行\n第二行？" keeps its line
    // break inside the placeholder. Otherwise lines are translated one by one, and a line without
    // a row stays as it is.
    const Case cases[] = {
        {"上传超时。", "Upload timed out."},
        {"单文件体积必须介于 1 字节和 128 MiB（134217728 字节），当前文件为 0 字节。",
         "File size must be between 1 byte and 128 MiB (134217728 bytes). This file is 0 bytes."},
        {"确认删除工程？", "Confirm 删除工程?"},
        {"确认第一行\n第二行？", "Confirm 第一行\n第二行?"},
        {"上传超时。\n保存完成", "Upload timed out.\nSaved"},
        {"上传超时。\n未知的文字", "Upload timed out.\n未知的文字"},
        {"未知的文字", "未知的文字"},
        {"", ""},
        {"\n\n", "\n\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(translateCloudText(c.text), c.expected) << c.text.toStdString();
    EXPECT_EQ(translateCloudTextUtf8("保存完成"), "Saved");
}

TEST(CloudText, ServiceTimesAreShownAsLocalDateAndTime)
{
    // Takes a UTC time and gives it in the zone of the machine, so the expected texts hold in any
    // zone. 09:00 at +08:00 is 01:00 UTC, hence local(1, 0, 0) below.
    const auto local = [](int hour, int minute, int second) {
        return QDateTime(QDate(2026, 3, 6), QTime(hour, minute, second), Qt::UTC)
            .toLocalTime()
            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    };
    struct Case {
        QString sent;
        QString shown;
    };
    const Case cases[] = {
        {"2026-03-06T09:00:00Z", local(9, 0, 0)},
        {"2026-03-06T09:30:15.250Z", local(9, 30, 15)},
        {"2026-03-06T09:00:00+08:00", local(1, 0, 0)},
        // Not a time of day: left as the service wrote it.
        {"2026-03-06", "2026-03-06"},
        {"昨天", "昨天"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cloudLocalTimeText(c.sent), c.shown) << c.sent.toStdString();
}

TEST(CloudText, ServiceErrorsKeepTheServiceWords)
{
    const EnglishUi english;
    EXPECT_EQ(translateCloudText("服务请求失败（HTTP 502）"), "Service request failed (HTTP 502)");
    EXPECT_EQ(translateCloudText("bad_input 坏（HTTP 400）"), "bad_input 坏 (HTTP 400)");
    EXPECT_EQ(translateCloudText("无法解密登录记忆（74）。"), "Unable to decrypt the remembered sign-in (74).");
    EXPECT_EQ(translateCloudText("本次登录成功，但无法记住登录：Unable to clear the remembered sign-in."),
              "You are signed in, but the sign-in could not be remembered: Unable to clear the remembered sign-in.");
}

QStringList placeholdersOf(const QString& text)
{
    // Matches %1 to %99, as QString::arg() counts them; a percent sign before anything else is
    // plain text.
    static const QRegularExpression placeholder(QStringLiteral("%[1-9][0-9]?"));
    QStringList found;
    for (const QRegularExpressionMatch& match : placeholder.globalMatch(text))
        found << match.captured();
    // Sorted because English may put the placeholders in another order. Duplicates stay, so a
    // placeholder used twice must appear twice in both texts.
    found.sort();
    return found;
}

// Every row is English with the placeholders of its Chinese text, and every Chinese text that
// the cloud client, the workspace and the community pages write has a row.
TEST(CloudText, TheTableCoversTheClientsTexts)
{
    static const QRegularExpression chinese(QStringLiteral("[\\x{4e00}-\\x{9fff}]"));
    QFile file(QStringLiteral(":/orvane/cloud_ui_zh_en.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject rows = QJsonDocument::fromJson(file.readAll()).object();
    ASSERT_FALSE(rows.isEmpty());
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        const QString english = it.value().toString();
        EXPECT_FALSE(english.contains(chinese)) << it.key().toStdString();
        EXPECT_EQ(placeholdersOf(english), placeholdersOf(it.key())) << it.key().toStdString();
    }

    const EnglishUi english;
    // Captures what stands between two quotes and steps over escaped characters, so \" does not
    // end a literal. The text is the source spelling: a \n in it is still a backslash and an n.
    static const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\]|\\.)*)")re"));
    const QDir folder(QStringLiteral(ORVANE_SOURCE_DIR));
    QStringList sources;
    for (const QString& sub : {QStringLiteral("cloud"), QStringLiteral("cloud/workspace"), QStringLiteral("cloud/social"),
                               QStringLiteral("interconnect")})
        for (const QString& name : QDir(folder.filePath(sub)).entryList({QStringLiteral("*.cpp")}, QDir::Files))
            sources << sub + QLatin1Char('/') + name;
    ASSERT_FALSE(sources.isEmpty());
    for (const QString& name : sources) {
        QFile source(folder.filePath(name));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        const QString code = QString::fromUtf8(source.readAll());
        for (const QRegularExpressionMatch& match : literal.globalMatch(code)) {
            const QString text = match.captured(1);
            if (text.contains(chinese)) {
                // An unchanged text means that no row matched. This works only while the English
                // guard above is alive, since in Chinese every text comes back unchanged.
                EXPECT_NE(translateCloudText(text), text) << name.toStdString() << ": " << text.toStdString();
            }
        }
    }
}

} // namespace
} // namespace orvane
