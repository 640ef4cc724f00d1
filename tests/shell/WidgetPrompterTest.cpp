#include "model/InterfaceLanguage.h"
#include "model/ToolTipText.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"
#include "shell/WidgetPrompter.h"
#include "support/FileDialogDriving.h"
#include "support/PrivateSettings.h"
#include "support/TypeAndEnter.h"
#include "workbench/Workbench.h"

#include <QAction>
#include <QComboBox>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>
#include <QTreeView>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

// Acts on the next modal dialog as soon as it is shown.
void onNextModal(std::function<void(QWidget*)> action)
{
    QTimer::singleShot(0, [action = std::move(action)]() mutable {
        if (QWidget* modal = QApplication::activeModalWidget())
            action(modal);
        else
            onNextModal(std::move(action));
    });
}

TEST(WidgetPrompter, MessageBoxesOfferOurButtonsAndAnswerThePressedOne)
{
    struct Case {
        PromptButton press;
        QMessageBox::StandardButton box;
    };
    for (const Case& c : {Case{PromptButton::Yes, QMessageBox::Yes}, Case{PromptButton::Cancel, QMessageBox::Cancel},
                          Case{PromptButton::Discard, QMessageBox::Discard}}) {
        QMessageBox::StandardButtons offered;
        QMessageBox::StandardButton preselected = QMessageBox::NoButton;
        Qt::TextFormat format = Qt::AutoText;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        onNextModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            offered = box->standardButtons();
            preselected = box->standardButton(box->defaultButton());
            format = box->textFormat();
            icon = box->icon();
            box->button(c.box)->click();
        });
        WidgetPrompter prompter;
        const PromptButton answer = prompter.message(
            nullptr, MessageRequest{PromptIcon::Question, QStringLiteral("t"), QStringLiteral("<b>x</b>"), {},
                                    PromptButton::Yes | PromptButton::Cancel | PromptButton::Discard,
                                    PromptButton::Cancel, {}});
        EXPECT_EQ(answer, c.press);
        EXPECT_EQ(offered, QMessageBox::Yes | QMessageBox::Cancel | QMessageBox::Discard);
        EXPECT_EQ(preselected, QMessageBox::Cancel);
        EXPECT_EQ(format, Qt::PlainText);
        EXPECT_EQ(icon, QMessageBox::Question);
    }
}

TEST(WidgetPrompter, DialogsRunModallyWithTheirResultCode)
{
    WidgetPrompter prompter;
    QDialog dialog;
    onNextModal([](QWidget* modal) { static_cast<QDialog*>(modal)->done(3); });
    EXPECT_EQ(prompter.runDialog(dialog), 3);

    onNextModal([](QWidget* modal) {
        auto* input = qobject_cast<QInputDialog*>(modal);
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(input->textValue(), QStringLiteral("one"));
        input->setTextValue(QStringLiteral("one\ntwo"));
        input->accept();
    });
    EXPECT_EQ(prompter.inputMultiLineText(nullptr, QStringLiteral("t"), QStringLiteral("l"), QStringLiteral("one")),
              std::optional<QString>(QStringLiteral("one\ntwo")));
    onNextModal([](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); });
    EXPECT_EQ(prompter.inputMultiLineText(nullptr, QStringLiteral("t"), QStringLiteral("l"), QString()), std::nullopt);
}

// Each file choice of the prompter answers what the user typed, or nothing when cancelled.
TEST(WidgetPrompter, FileDialogsAnswerTheChoice)
{
    test::PrivateSettings settings;
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("shows"));
    for (const char* name : {"a.vdx", "b.vdx", "notes.txt"}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString filter = QStringLiteral("Orvane工程 (*.vdx);;全部文件 (*)");
    WidgetPrompter prompter;
    QString chosenFilter = QStringLiteral("全部文件 (*)");
    struct Case {
        const char* what;
        QString proposed; // in the name box when the dialog opens
        QString typed;    // empty: cancelled
        std::function<QStringList()> ask;
        QStringList answer;
    };
    const auto one = [](const QString& path) { return path.isEmpty() ? QStringList() : QStringList{path}; };
    const Case cases[] = {
        {"open", "", "a.vdx", [&] { return one(prompter.openFileName(nullptr, "t", dir.path(), filter)); },
         {dir.filePath("a.vdx")}},
        {"open several", "", "\"a.vdx\" \"b.vdx\"",
         [&] { return prompter.openFileNames(nullptr, "t", dir.path(), filter); },
         {dir.filePath("a.vdx"), dir.filePath("b.vdx")}},
        {"open, cancelled", "", "", [&] { return one(prompter.openFileName(nullptr, "t", dir.path(), filter)); }, {}},
        {"save in the folder of the proposed name", "proposed.vdx", "new.vdx",
         [&] { return one(prompter.saveFileName(nullptr, "t", dir.filePath("proposed.vdx"), filter)); },
         {dir.filePath("new.vdx")}},
        {"save, keeping the filter", "", "c",
         [&] {
             return QStringList{prompter.saveFileNameWithFilter(nullptr, "t", dir.path(), filter, &chosenFilter),
                                chosenFilter};
         },
         {dir.filePath("c"), "全部文件 (*)"}},
        {"folder", "", "shows", [&] { return one(prompter.existingDirectory(nullptr, "t", dir.path())); },
         {dir.filePath("shows")}},
        {"folder, cancelled", "", "", [&] { return one(prompter.existingDirectory(nullptr, "t", dir.path())); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::onNextFileDialog([&](QFileDialog& dialog) {
            auto* box = dialog.findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->text(), c.proposed);
            if (c.typed.isEmpty())
                dialog.reject();
            else
                test::typeAndPressEnter(*box, c.typed);
        });
        EXPECT_EQ(c.ask(), c.answer);
    }
}

// Folders of files that block whoever reads them (as /proc/kmsg does for root): the file dialogs
// tell types and icons by name, so the window keeps answering while they list such a folder.
TEST(WidgetPrompter, SaveAsBrowsesAFolderOfFilesThatBlockTheirReaders)
{
    test::WatchedBlockingFolder blocking;
    if (!blocking.folder.blocks())
        GTEST_SKIP() << blocking.folder.failure().toStdString();
    MainWindow window;
    bool browsed = false;
    test::onNextFileDialog([&](QFileDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "保存Orvane工程");
        // The folder's path typed into the name box and Enter, then the name of the blocking file.
        test::typeAndPressEnter(*dialog.findChild<QLineEdit*>("fileNameEdit"), blocking.folder.path());
        test::typeNameAndCancel(dialog, "show.vdx", "kmsg");
        browsed = true;
    });
    window.form().actionSaveAs->trigger();
    EXPECT_TRUE(browsed);
    EXPECT_FALSE(blocking.watchdog.stalled()) << "the save dialog read a file that blocks";
    EXPECT_FALSE(QFile::exists(blocking.folder.filePath("kmsg.vdx")));
}

TEST(WidgetPrompter, EveryFileDialogListsAFolderOfFilesThatBlockTheirReaders)
{
    WidgetPrompter prompter;
    const QString filter = QStringLiteral("Orvane工程 (*.vdx)");
    struct Case {
        const char* what;
        const char* listed;
        std::function<void(const QString& folder)> ask;
    };
    QString chosenFilter;
    const Case cases[] = {
        {"open", "show.vdx", [&](const QString& f) { prompter.openFileName(nullptr, "t", f, filter); }},
        {"open several", "show.vdx", [&](const QString& f) { prompter.openFileNames(nullptr, "t", f, filter); }},
        {"save", "show.vdx", [&](const QString& f) { prompter.saveFileName(nullptr, "t", f + "/kmsg", filter); }},
        {"save with a filter", "show.vdx",
         [&](const QString& f) { prompter.saveFileNameWithFilter(nullptr, "t", f, filter, &chosenFilter); }},
        {"folder", "shows", [&](const QString& f) { prompter.existingDirectory(nullptr, "t", f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::WatchedBlockingFolder blocking;
        if (!blocking.folder.blocks())
            GTEST_SKIP() << blocking.folder.failure().toStdString();
        test::onNextFileDialog([&](QFileDialog& dialog) { test::typeNameAndCancel(dialog, c.listed, "kmsg"); });
        c.ask(blocking.folder.path());
        EXPECT_FALSE(blocking.watchdog.stalled()) << "the dialog read a file that blocks";
    }
}

// Acts on the next message box as soon as it is shown.
void onNextMessageBox(std::function<void(QMessageBox&)> action)
{
    QTimer::singleShot(0, [action = std::move(action)]() mutable {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            onNextMessageBox(std::move(action));
            return;
        }
        action(*box);
    });
}

QLineEdit& nameBox(QFileDialog& dialog) { return *dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")); }

// Why opening /proc/kmsg is refused here: the kernel's log is no file to read (root), or it may
// not be opened at all (a user, or a container without the right to read the log).
QString kernelLogRefusal()
{
    struct stat info {};
    if (::stat("/proc/kmsg", &info) == 0 && S_ISREG(info.st_mode)) {
        // Opening reads nothing yet.
        const int fd = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return QStringLiteral("没有访问权限");
        ::close(fd);
    }
    return QStringLiteral("不是普通文件");
}

// Open, with a file typed whose reading could wait for ever: a pipe without a writer, a file of
// the kernel's (whose size says nothing), a file another program holds a lease on (as /proc/kmsg
// holds its reader as root). Each is refused at once with the reason, and the window answers all
// along.
TEST(FileDialogs, OpeningAFileWhoseReadingCanWaitIsRefusedAtOnce)
{
    test::WatchedBlockingFolder blocking;
    setEnglishUi(false);
    struct Case {
        QString path;
        QString reason;
        bool english = false;
    };
    std::vector<Case> cases;
    if (blocking.folder.blocks())
        cases.push_back({blocking.folder.filePath("kmsg"), QStringLiteral("文件正被其他程序占用，请稍后再试")});
    cases.push_back({blocking.folder.filePath("pipe"), QStringLiteral("不是普通文件")});
    cases.push_back({QStringLiteral("/proc/self/status"), QStringLiteral("不是普通文件")});
    // Last: before the mend, nothing could free a read of it.
    if (QFileInfo::exists(QStringLiteral("/proc/kmsg")))
        cases.push_back({QStringLiteral("/proc/kmsg"), kernelLogRefusal()});
    cases.push_back({blocking.folder.filePath("pipe"), QStringLiteral("Not a regular file"), true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        MainWindow window;
        window.workbench()->setEnglish(c.english);
        QString title;
        QString text;
        test::onNextFileDialog([&](QFileDialog& dialog) {
            onNextMessageBox([&](QMessageBox& box) {
                title = box.windowTitle();
                text = box.text();
                box.accept();
            });
            test::typeAndPressEnter(nameBox(dialog), c.path);
        });
        window.form().actionOpen->trigger();
        ASSERT_FALSE(blocking.watchdog.stalled()) << "the open waited on the file";
        ASSERT_EQ(title, "打开失败");
        ASSERT_EQ(text, (c.english ? QStringLiteral("Cannot open %1: %2") : QStringLiteral("无法打开 %1：%2"))
                            .arg(c.path, c.reason));
    }
    setEnglishUi(false);
}

// What a tool tip shows: Qt reads a text as markup exactly when it might be rich text.
QString shownText(const QString& toolTip)
{
    if (!Qt::mightBeRichText(toolTip))
        return toolTip;
    QTextDocument document;
    document.setHtml(toolTip);
    return document.toPlainText();
}

TEST(PlainToolTip, ShowsEveryTextLiterallyAndLeavesPlainTextsAlone)
{
    const QString texts[] = {
        QStringLiteral("X: 12.5  Y: -3"),
        QStringLiteral("a & b\nsecond  line"),
        QStringLiteral("<b>x</b>"),
        QStringLiteral("<a href='http://127.0.0.1:9/x'>x</a>"),
        QStringLiteral("1 < 2 &amp; <i>two  spaces</i>\n<b>next</b> line"),
        QString(),
    };
    for (const QString& text : texts) {
        const QString tip = plainToolTip(text);
        EXPECT_EQ(shownText(tip), text) << tip.toStdString();
        if (!Qt::mightBeRichText(text)) {
            EXPECT_EQ(tip, text);
        }
    }
}

} // namespace
} // namespace orvane
