/*
 * Exercises the controller export dialog as a user would, with a fake prompter taking the place of
 * the message boxes and folder choosers. The fixture's run() opens the dialog and passes it to a
 * callback fired by a timer. Afterwards the tests look at what is left behind: the prompter's
 * record, the output folder and the settings. The callback has to end the dialog, because run()
 * returns only once the blocking call does. Prompter, folders and settings last for a whole test,
 * so a test with several runs clears the recorded messages between them, while files and stored
 * options carry over.
 */
#include "output/ControllerExportDialog.h"

#include "../ExportProjects.h"
#include "output/ControllerPublishing.h"
#include "support/FakePrompter.h"
#include "support/NamedChild.h"
#include "support/TestFiles.h"
#include "support/TypeAndEnter.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <functional>

namespace orvane {
namespace {

using test::namedChild;

// The object name is built from k, so 2 finds controllerExportOrder2. The tests use 0 to 3;
// findChild gives null for a name the dialog doesn't have.
QComboBox* orderBox(QDialog& dialog, int k)
{
    return dialog.findChild<QComboBox*>(QStringLiteral("controllerExportOrder%1").arg(k));
}
// Same naming scheme as orderBox(), with the upper limit of the channel in place k.
QSpinBox* maximumBox(QDialog& dialog, int k)
{
    return dialog.findChild<QSpinBox*>(QStringLiteral("controllerExportMaximum%1").arg(k));
}

void clickExport(QDialog& dialog) { namedChild<QPushButton>(dialog, "exportControllerButton")->click(); }
// The button is found by its standard role, so neither its caption nor an object name matters
// here.
void clickCancel(QDialog& dialog) { dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click(); }

class ExportDialog : public ::testing::Test {
protected:
    // Runs the export; `operate` acts on the dialog once it shows. Returns whether it showed.
    bool run(const ProjectDocument& document, const std::function<void(QDialog&)>& operate)
    {
        // Set from the timer's callback, so it stays false when the export ends without opening
        // its dialog.
        bool shown = false;
        QTimer look; // dies with this call, so it can never act on a later test's windows
        // One shot only: the dialog's own event loop keeps running while operate works, and a
        // repeating timer could call it again.
        look.setSingleShot(true);
        QObject::connect(&look, &QTimer::timeout, [&] {
            // The name check keeps operate away from some other modal window that happens to be in
            // front.
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (dialog && dialog->objectName() == QStringLiteral("controllerExportDialog")) {
                shown = true;
                operate(*dialog);
            }
        });
        // Has to be armed before the blocking call below. The timeout is delivered by the event
        // loop that the modal dialog runs, when the dialog is already the active modal widget.
        look.start(0);
        ControllerExportEnvironment environment;
        // The dialog reads and stores its options in the fixture's private file, which lets the
        // tests prepare and inspect them.
        environment.settings = &settings;
        showControllerExportDialog(nullptr, document, 0, prompter, environment);
        return shown;
    }

    // Without an argument this is the output folder itself; with "VDQM" it is the path of that
    // entry inside it, whether or not it exists.
    QString output(const QString& relative = QString()) const
    {
        return relative.isEmpty() ? outputs.path() : outputs.filePath(relative);
    }

    // Temporary folders are removed with the fixture, and gtest builds a new fixture for each
    // test, so every test starts with no exports and no stored options.
    QTemporaryDir outputs;
    QTemporaryDir settingsFolder;
    // Must stay declared after settingsFolder: its path comes from that folder, and the reverse
    // order of destruction lets the settings write their last changes before the folder goes.
    QSettings settings{settingsFolder.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat};
    // A question without a queued answer gets No, so replacing an existing export has to be agreed
    // to explicitly by a test.
    test::FakePrompter prompter{PromptButton::No};
};

// Projects that can't be exported are refused with one message before the dialog opens. The
// callbacks still cancel, so a dialog that appeared by mistake would fail the expectation instead
// of blocking the test.
TEST_F(ExportDialog, NothingToExportShowsNoDialog)
{
    const struct {
        const char* what;
        ProjectDocument document;
        QStringList shown;
    } cases[] = {
        {"no controllers", test::wiredProject({}, {1}), {QStringLiteral("暂时无法输出: 工程没有控制器。")}},
        {"a lamp left unwired", test::wiredProject({{2}}, {1}, "nx-c8/ws2811/legacy", 1),
         {QStringLiteral("暂时无法输出: 存在尚未接线的灯点。")}},
    };
    for (const auto& c : cases) {
        prompter.messages.clear();
        EXPECT_FALSE(run(c.document, [](QDialog& dialog) { clickCancel(dialog); })) << c.what;
        EXPECT_EQ(prompter.shown(), c.shown) << c.what;
    }

    // A capture whose lamps moved since is refused before the payloads are built.
    ProjectDocument stale = test::wiredProject({{2}}, {1});
    // The source is the only addition to a project that exports normally in
    // EnterInAFieldExportsWithWhatWasTyped, so the refusal comes from the capture check.
    AnimationCaptureSource source;
    source.mappingSignature = std::string(64, '0');
    stale.effects[0].animationSource = source;
    prompter.messages.clear();
    EXPECT_FALSE(run(stale, [](QDialog& dialog) { clickCancel(dialog); }));
    EXPECT_EQ(prompter.shown(),
              QStringList{QStringLiteral("Orvane: 灯位或采样边界已改变，请重新采集对应效果后输出。")});
    // Nothing empties the folder in between, so this covers the refusals in the table as well.
    EXPECT_TRUE(test::entriesOf(output()).isEmpty());
}

// Opens the dialog on stored options, some out of range, and cancels. What it shows may be
// corrected, but the stored values must stay as they were.
TEST_F(ExportDialog, ShowsEveryControllerAndTheStoredOptions)
{
    settings.setValue(QStringLiteral("controllerOutput/directory"), QStringLiteral("现场交付"));
    settings.setValue(QStringLiteral("controllerOutput/gamma"), 2.2);
    // Order 3 and maximum 0 are left unset on purpose, so the dialog has to fall back to W and 255
    // for them.
    settings.setValue(QStringLiteral("controllerOutput/order0"), 7);
    settings.setValue(QStringLiteral("controllerOutput/order1"), -1);
    settings.setValue(QStringLiteral("controllerOutput/order2"), 1);
    settings.setValue(QStringLiteral("controllerOutput/maximum1"), 100);
    // Beyond the range of the box, which then shows 255; the 100 stored for channel 1 is within
    // range and comes through unchanged.
    settings.setValue(QStringLiteral("controllerOutput/maximum2"), 999);
    settings.setValue(QStringLiteral("controllerOutput/invert"), true);
    const QStringList keys = settings.allKeys();

    // The first controller has no lamps at all; the second has 600 on its first port and 3 on its
    // fifth. The last list gives the frames of the two effects, 3 and 1.
    const ProjectDocument document = test::wiredProject({{}, {600, 0, 0, 0, 3}}, {3, 1});
    const bool shown = run(document, [](QDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("生成控制器协议文件"));
        EXPECT_EQ(dialog.size(), QSize(650, 620));
        const QStringList orders{orderBox(dialog, 0)->currentText(), orderBox(dialog, 1)->currentText(),
                                 orderBox(dialog, 2)->currentText(), orderBox(dialog, 3)->currentText()};
        EXPECT_EQ(orders, (QStringList{"W", "R", "G", "W"})); // 7 clamps to W, -1 to R
        EXPECT_EQ(maximumBox(dialog, 0)->value(), 255);
        EXPECT_EQ(maximumBox(dialog, 1)->value(), 100);
        EXPECT_EQ(maximumBox(dialog, 2)->value(), 255);
        EXPECT_DOUBLE_EQ(namedChild<QDoubleSpinBox>(dialog, "controllerExportGamma")->value(), 2.2);
        EXPECT_TRUE(namedChild<QCheckBox>(dialog, "controllerExportInvert")->isChecked());
        auto* folder = namedChild<QComboBox>(dialog, "controllerExportFolder");
        EXPECT_EQ(folder->currentText(), QStringLiteral("现场交付"));
        EXPECT_EQ(folder->itemText(0), QStringLiteral("VDQM"));
        EXPECT_EQ(folder->count(), 4);
        EXPECT_EQ(namedChild<QPushButton>(dialog, "exportControllerButton")->text(), QStringLiteral("选择目录并生成…"));

        auto* tree = namedChild<QTreeWidget>(dialog, "controllerExportTree");
        EXPECT_EQ(tree->headerItem()->text(0), QStringLiteral("控制器 / 效果文件"));
        EXPECT_EQ(tree->headerItem()->text(1), QStringLiteral("输出内容"));
        ASSERT_EQ(tree->topLevelItemCount(), 2);
        const QTreeWidgetItem* unwired = tree->topLevelItem(0);
        EXPECT_EQ(unwired->text(0), QStringLiteral("NX-C8-1"));
        // A controller without wiring doesn't block the export, unlike a single unwired lamp. It
        // keeps its number, which is why the next one is still NX-C8-2.
        EXPECT_EQ(unwired->text(1), QStringLiteral("未接线，保留台号并跳过"));
        EXPECT_EQ(unwired->childCount(), 0);
        const QTreeWidgetItem* wired = tree->topLevelItem(1);
        EXPECT_EQ(wired->text(0), QStringLiteral("NX-C8-2"));
        // The padding follows the longest port: 600 lamps give 1024 points for all eight ports,
        // including the one with 3 lamps and the empty ones.
        EXPECT_EQ(wired->text(1), QStringLiteral("8 个端口，每端口补齐至 1024 点"));
        EXPECT_TRUE(wired->isExpanded());
        ASSERT_EQ(wired->childCount(), 2);
        // File names count from 0 while effect names count from 1, so 0.bin belongs to 效果1.
        EXPECT_EQ(wired->child(0)->text(0), QStringLiteral("0.bin"));
        EXPECT_EQ(wired->child(0)->text(1), QStringLiteral("效果1 · 3 帧"));
        EXPECT_EQ(wired->child(1)->text(0), QStringLiteral("1.bin"));
        EXPECT_EQ(wired->child(1)->text(1), QStringLiteral("效果2 · 1 帧"));
        clickCancel(dialog);
    });
    EXPECT_TRUE(shown);
    EXPECT_TRUE(prompter.messages.empty());
    EXPECT_TRUE(prompter.inputs.isEmpty());
    EXPECT_EQ(settings.allKeys(), keys);
    // Still the raw 7, although the box showed the clamped W: opening and cancelling must not
    // write corrected values back.
    EXPECT_EQ(settings.value(QStringLiteral("controllerOutput/order0")).toInt(), 7);
}

// Backing out at either step, in the folder chooser or at the question about a new version, must
// leave the folder and the settings untouched.
TEST_F(ExportDialog, DeclinedRunsWriteNothingAndStoreNothing)
{
    // An unrelated file whose name starts like the export folder's, to show that it is left alone.
    test::writeAll(output(QStringLiteral("VDQM")).append(QStringLiteral(".txt")), "neighbour");
    const ProjectDocument document = test::wiredProject({{3}}, {2});
    // A former export to keep.
    GenerationControl control;
    // Published directly with default options, so the dialog later finds a delivery of the same
    // name and has to ask.
    ASSERT_EQ(publishProtocolFiles(output(), document, ControllerOutputOptions{}, control).error, QString());
    const QMap<QString, QByteArray> before = test::folderContents(output());

    const struct {
        const char* what;
        QStringList folders; // what the folder chooser answers, in turn; none: cancelled
        QStringList shown;
    } cases[] = {
        {"the folder chooser cancelled", {}, {}},
        {"No to a new version", {output()},
         {QStringLiteral("生成新版本: 已有交付目录将保留为上一版备份，是否生成新版本？")}},
    };
    for (const auto& c : cases) {
        prompter.messages.clear();
        prompter.inputs.clear();
        // Replaces the whole queue, so no answer from the previous case is left over. An empty
        // queue cancels the chooser.
        prompter.folders.assign(c.folders.begin(), c.folders.end());
        EXPECT_TRUE(run(document, [](QDialog& dialog) {
            // Changes an option before exporting; a declined run that stored its options would
            // show up in the settings check below.
            maximumBox(dialog, 0)->setValue(12);
            clickExport(dialog);
        })) << c.what;
        EXPECT_EQ(prompter.inputs, QStringList{QStringLiteral("选择协议交付目录")}) << c.what;
        EXPECT_EQ(prompter.shown(), c.shown) << c.what;
        EXPECT_EQ(test::folderContents(output()), before) << c.what;
        // The neighbour and the former export; a backup or a half-written new version would make a
        // third entry.
        EXPECT_EQ(test::entriesOf(output()).size(), 2) << c.what;
        EXPECT_TRUE(settings.allKeys().isEmpty()) << c.what;
    }
}

// Follows the chosen options into the settings, the file contents and the next dialog, then
// exports again to check that the first delivery is kept.
TEST_F(ExportDialog, ASuccessfulRunPublishesWithTheChosenOptionsAndRemembersThem)
{
    const ProjectDocument document = test::wiredProject({{2, 1}}, {2, 1});
    prompter.folders = {output()};
    const auto choose = [](QDialog& dialog) {
        // The spaces around the name are trimmed and the one inside is kept, so the folder becomes
        // "交付 A".
        namedChild<QComboBox>(dialog, "controllerExportFolder")->setCurrentText(QStringLiteral("  交付 A "));
        namedChild<QDoubleSpinBox>(dialog, "controllerExportGamma")->setValue(1.0);
        // Swaps the first and third choices, R and B. With boxes 1 and 3 untouched the order
        // becomes {2, 1, 0, 3}, as expected below.
        orderBox(dialog, 0)->setCurrentIndex(2);
        orderBox(dialog, 2)->setCurrentIndex(0);
        maximumBox(dialog, 1)->setValue(200);
        namedChild<QCheckBox>(dialog, "controllerExportInvert")->setChecked(true);
        clickExport(dialog);
    };
    ASSERT_TRUE(run(document, choose));
    const QString target = output(QStringLiteral("交付 A"));
    EXPECT_EQ(prompter.shown(), QStringList{QStringLiteral("输出完成: 已生成 2 个协议文件：\n") + target});
    // No parent folder is stored yet, so the first chooser gets an empty start path.
    EXPECT_EQ(prompter.folderStarts, QStringList{QString()});

    ControllerOutputOptions expected;
    expected.name = QStringLiteral("交付 A");
    expected.gamma = 1.0;
    expected.order = {2, 1, 0, 3};
    expected.maximum = {255, 200, 255, 255};
    expected.invert = true;
    EXPECT_EQ(settings.value(QStringLiteral("controllerOutput/parent")).toString(), output());
    EXPECT_EQ(settings.value(QStringLiteral("controllerOutput/directory")).toString(), expected.name);
    EXPECT_DOUBLE_EQ(settings.value(QStringLiteral("controllerOutput/gamma")).toDouble(), 1.0);
    EXPECT_TRUE(settings.value(QStringLiteral("controllerOutput/invert")).toBool());
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(settings.value(QStringLiteral("controllerOutput/order%1").arg(k)).toInt(), expected.order[static_cast<std::size_t>(k)]);
        EXPECT_EQ(settings.value(QStringLiteral("controllerOutput/maximum%1").arg(k)).toInt(), expected.maximum[static_cast<std::size_t>(k)]);
    }

    // The blocks carry what the dialog showed.
    const ControllerRecord& controller = document.controllers->front();
    // Payload and tables are built here from the expected options, not read from the dialog, so a
    // choice lost on the way to the file changes the bytes compared.
    const ControllerPayload payload = buildControllerPayloads(document).front();
    const ChannelTables tables = buildChannelTables(controller, expected);
    const QByteArray file = test::readAll(target + QStringLiteral("/NX-C8-1/0.bin"));
    // 512 leading bytes, then one block of 3 * 8 * 512 = 12288 bytes for each of the 2 frames:
    // 25088 in total. The second block starts at 12800.
    ASSERT_EQ(file.size(), 512 + 2 * 3 * 8 * 512);
    for (qsizetype f = 0; f < 2; ++f)
        EXPECT_EQ(file.mid(512 + f * 3 * 8 * 512, 3 * 8 * 512),
                  encodeProtocolFrame(controller, payload, document.effects[0].frames[static_cast<std::size_t>(f)],
                                      expected, tables));

    // The next run starts where this one ended and keeps it as the previous version.
    prompter.messages.clear();
    prompter.folders = {output()};
    prompter.answers = {PromptButton::Yes};
    ASSERT_TRUE(run(document, [](QDialog& dialog) {
        EXPECT_EQ(namedChild<QComboBox>(dialog, "controllerExportFolder")->currentText(), QStringLiteral("交付 A"));
        EXPECT_EQ(orderBox(dialog, 0)->currentText(), QStringLiteral("B"));
        clickExport(dialog);
    }));
    // The chooser starts in the parent folder picked last time, not in the delivery folder inside
    // it.
    EXPECT_EQ(prompter.folderStarts.back(), output());
    ASSERT_EQ(prompter.messages.size(), 2u);
    EXPECT_EQ(prompter.messages[0].title, QStringLiteral("生成新版本"));
    const QStringList entries = test::entriesOf(output());
    // The new delivery and the renamed earlier one. The size is asserted first because entries[1]
    // is read next.
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(prompter.shown()[1], QStringLiteral("输出完成: 已生成 2 个协议文件：\n") + target
                                       + QStringLiteral("\n\n上一版保留于：\n") + output(entries[1]));
    EXPECT_TRUE(entries[1].startsWith(QStringLiteral("交付 A.previous-")));
}

// Enter in a field starts the export with what was typed, as its button does.
TEST_F(ExportDialog, EnterInAFieldExportsWithWhatWasTyped)
{
    const ProjectDocument document = test::wiredProject({{2}}, {1});
    prompter.setDefaultAnswer(PromptButton::Yes); // a new version beside the one before
    const struct {
        const char* name;
        QString typed;
        const char* setting; // where a successful export keeps the field's value
    } fields[] = {
        {"controllerExportFolder", QStringLiteral("现场 B"), "controllerOutput/directory"},
        {"controllerExportGamma", QStringLiteral("1.5"), "controllerOutput/gamma"},
        {"controllerExportMaximum2", QStringLiteral("200"), "controllerOutput/maximum2"},
    };
    // Settings carry over between the turns. The first stores 现场 B as the folder, so the later
    // ones export to the same place, are asked about a new version and get the default Yes.
    for (const auto& field : fields) {
        SCOPED_TRACE(field.name);
        prompter.messages.clear();
        prompter.folders = {output()};
        bool open = true;
        ASSERT_TRUE(run(document, [&](QDialog& dialog) {
            test::typeAndPressEnter(*namedChild<QWidget>(dialog, field.name), field.typed);
            // A successful export has closed the dialog by now. If Enter did nothing, cancelling
            // lets run() return, and the check on open reports it.
            open = dialog.isVisible();
            if (open)
                clickCancel(dialog);
        }));
        EXPECT_FALSE(open);
        ASSERT_FALSE(prompter.messages.empty());
        // Only the first line is compared, since the paths after it vary and later turns also name
        // the previous version.
        EXPECT_EQ(prompter.shown().last().section(QLatin1Char('\n'), 0, 0).toStdString(), "输出完成: 已生成 1 个协议文件：");
        EXPECT_EQ(settings.value(QString::fromLatin1(field.setting)).toString().toStdString(), field.typed.toStdString());
    }
    EXPECT_TRUE(QFileInfo::exists(output(QStringLiteral("现场 B/NX-C8-1/0.bin"))));
}

// The name is taken by a plain file. The dialog still asks about a new version, and the export
// fails only after the Yes.
TEST_F(ExportDialog, AFailedRunIsReportedAndRemembersNothing)
{
    test::writeAll(output(QStringLiteral("VDQM")), "a file where the output goes");
    prompter.folders = {output()};
    prompter.answers = {PromptButton::Yes};
    ASSERT_TRUE(run(test::wiredProject({{3}}, {2}), [](QDialog& dialog) { clickExport(dialog); }));
    EXPECT_EQ(prompter.shown(), (QStringList{QStringLiteral("生成新版本: 已有交付目录将保留为上一版备份，是否生成新版本？"),
                                             QStringLiteral("输出失败: 目标不是普通文件夹。")}));
    // The blocking file is still there under its own name, with no backup or partial output beside
    // it.
    EXPECT_EQ(test::entriesOf(output()), QStringList{QStringLiteral("VDQM")});
    EXPECT_TRUE(settings.allKeys().isEmpty());
}

} // namespace
} // namespace orvane
