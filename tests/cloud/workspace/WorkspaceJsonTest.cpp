// The workspace's reading of service records, its labels and its small form dialog.

#include "cloud/CloudText.h"
#include "cloud/workspace/WorkspaceForm.h"
#include "cloud/workspace/WorkspaceJson.h"
#include "support/FakePrompter.h"

#include <QJsonArray>
#include <QLineEdit>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Pins how loosely typed service records and labels become screen text, and how the small form
// dialog hands back what was entered. The first two tests run tables of inputs through conversion
// functions; the form test drives askFormValues with a fake prompter whose queued scripts play the
// user. The interface language is shared state, so the label test switches it back before it ends.
TEST(WorkspaceJson, FieldsReadAsTheScreensShowThem)
{
    const QJsonObject record{{"three", 3},        {"half", 2.5},        {"yes", true},
                             {"list", QJsonArray{1}}, {"none", QJsonValue::Null}, {"empty", ""},
                             {"negative", -12},  {"big", 1e20},         {"text", "true"},
                             {"one", 1},          {"object", QJsonObject{{"a", 1}}}};
    struct Case {
        const char* key;
        const char* expected;
    };
    // Null and a missing key give the fallback, but an empty string stays empty, and lists and
    // objects give "" too. 1e20 has to be written out in digits, without an exponent.
    for (const Case& c : {Case{"three", "3"}, Case{"half", "2.5"}, Case{"yes", "true"}, Case{"list", ""},
                          Case{"none", "未指定"}, Case{"missing", "未指定"}, Case{"empty", ""},
                          Case{"negative", "-12"}, Case{"big", "100000000000000000000"}, Case{"object", ""}}) {
        EXPECT_EQ(jsonFieldText(record, QString::fromLatin1(c.key), "未指定"), QString::fromUtf8(c.expected)) << c.key;
    }
    EXPECT_EQ(jsonFieldObject(record, u"object").value("a").toInt(), 1);
    EXPECT_TRUE(jsonFieldObject(record, u"list").isEmpty());
    EXPECT_TRUE(jsonFieldBool(record, u"yes"));
    // Nothing is coerced to a flag: the string "true" and the number 1 read as false, like null
    // and an absent key.
    for (const char* key : {"text", "one", "none", "missing"})
        EXPECT_FALSE(jsonFieldBool(record, QString::fromLatin1(key))) << key;
}

TEST(WorkspaceJson, LabelsSizesAndFileNames)
{
    EXPECT_EQ(cloudKindStatusLabel("ready"), "可播放");
    // Keys match by exact case, so "Ready" is unknown and comes back as it was sent.
    EXPECT_EQ(cloudKindStatusLabel("Ready"), "Ready");
    EXPECT_EQ(cloudKindStatusLabel(""), "");
    EXPECT_EQ(localizeCloudLabel("Team leader"), "会员");
    EXPECT_EQ(localizeCloudLabel("team overview"), "team overview");
    EXPECT_EQ(yesNoText(false), "否");
    setEnglishUi(true);
    EXPECT_EQ(cloudKindStatusLabel("ready"), "Playable");
    EXPECT_EQ(yesNoText(true), "Yes");
    EXPECT_EQ(localizeCloudLabel("Team leader"), "Member");
    setEnglishUi(false);

    // Units step by 1024: 1536 / 1024 gives 1.5 KB, and 2^52 / 2^40 gives 4096.0 TB. Negative
    // sizes read as 0 B.
    for (const auto& [bytes, text] : {std::pair<qint64, const char*>{0, "0 B"}, {1023, "1023 B"}, {1536, "1.5 KB"},
                                      {1048576, "1.0 MB"}, {-5, "0 B"}, {qint64(1) << 52, "4096.0 TB"}})
        EXPECT_EQ(formatByteSize(bytes), QString::fromLatin1(text)) << bytes;

    // Both slashes separate, and the last part counts: "folder/" leaves nothing and "a\.." leaves
    // "..", so both take the fallback.
    for (const auto& [name, expected] : {std::pair<const char*, const char*>{"a/b\\c.vdx", "c.vdx"},
                                         {"x\\y/z.mp4", "z.mp4"}, {"plain.png", "plain.png"}, {"..", "fallback"},
                                         {".", "fallback"}, {"", "fallback"}, {"folder/", "fallback"},
                                         {"a\\..", "fallback"}})
        EXPECT_EQ(safeDownloadFileName(name, "fallback"), QString::fromLatin1(expected)) << name;
}

TEST(WorkspaceForm, AsksThroughThePrompterAndReturnsTheTextsAsTyped)
{
    test::FakePrompter prompter;
    // Two labels with one value are refused before a dialog is opened.
    EXPECT_EQ(askFormValues(nullptr, "t", {"a", "b"}, {"1"}, false, prompter), std::nullopt);
    EXPECT_TRUE(prompter.dialogs.isEmpty());

    bool readOnly = false;
    prompter.dialogScripts.push_back([&](QDialog& dialog) {
        auto* second = dialog.findChild<QLineEdit*>("cloudFormField_1");
        readOnly = second->isReadOnly();
        EXPECT_EQ(second->text(), "2");
        // Read-only stops typing, not setText(), so the script can still prove that spaces are
        // kept.
        second->setText("  typed ");
        return int(QDialog::Accepted);
    });
    EXPECT_EQ(askFormValues(nullptr, "t", {"a", "b"}, {"1", "2"}, true, prompter),
              std::optional<QStringList>(QStringList{"1", "  typed "}));
    EXPECT_TRUE(readOnly);
    EXPECT_EQ(prompter.dialogs, QStringList{"CloudFormDialog"});

    // No script: cancelled. Zero fields: OK gives an empty list.
    EXPECT_EQ(askFormValues(nullptr, "t", {"a"}, {"1"}, false, prompter), std::nullopt);
    prompter.dialogScripts.push_back([](QDialog&) { return int(QDialog::Accepted); });
    EXPECT_EQ(askFormValues(nullptr, "t", {}, {}, false, prompter), std::optional<QStringList>(QStringList{}));
}

} // namespace
} // namespace orvane
