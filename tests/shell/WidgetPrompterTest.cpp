/*
 * Tests how the prompter and the main window's commands ask the user things through Qt dialogs,
 * and how texts become tool tips. A modal call blocks in its own event loop, so a test first arms
 * an action, then makes the call; the action runs inside that loop, reads or drives the dialog,
 * and closes it, and the results are compared after the call has returned. Values travel from the
 * action to the test through locals captured by reference. The interface language is state the
 * tests share, so those that switch it set it back to Chinese.
 */
#include "model/InterfaceLanguage.h"
#include "model/ToolTipText.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"
#include "shell/WidgetPrompter.h"
#include "support/FileDialogDriving.h"
#include "support/PrivateSettings.h"
#include "support/TypeAndEnter.h"
#include "workbench/Workbench.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStyleOptionViewItem>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>
#include <QHeaderView>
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
    // A zero timer fires from whichever event loop runs next. That is the dialog's own loop, so
    // this must be armed before the blocking call. While no modal is active the action is moved
    // into a fresh timer, and it runs once at most. The lambda is mutable because a const capture
    // would be copied instead of moved.
    QTimer::singleShot(0, [action = std::move(action)]() mutable {
        if (QWidget* modal = QApplication::activeModalWidget())
            action(modal);
        else
            onNextModal(std::move(action));
    });
}

// The same question is asked three times with a different button pressed each time, while the
// preselected button stays Cancel. An answer of Yes or Discard can therefore come only from the
// press.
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
        // The box is inspected while it is open and the findings are copied into locals, which
        // outlive the action because message() returns only after the box has closed.
        onNextModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            offered = box->standardButtons();
            // defaultButton() returns the push button itself; standardButton() maps it back to the
            // enum value that can be compared below, or to NoButton when there is no standard
            // default.
            preselected = box->standardButton(box->defaultButton());
            format = box->textFormat();
            icon = box->icon();
            // The click comes last because it ends the box's event loop and lets message() return.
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
        // The text is "<b>x</b>", which Qt::AutoText would take for markup and draw as a bold x.
        // With plain text the user sees the tags as written.
        EXPECT_EQ(format, Qt::PlainText);
        EXPECT_EQ(icon, QMessageBox::Question);
    }
}

// Yes is the preselected button in all three cases, so an Escape that fell through to the default
// would answer Yes and fail. Without the flag Escape means No; with it, both Escape and closing
// the window mean None.
TEST(WidgetPrompter, EscapeOnAYesNoQuestionAnswersNoUnlessTheQuestionSaysOtherwise)
{
    struct Case {
        bool escapeAnswersNone;
        bool close; // the window's close button instead of Escape
        PromptButton expected;
    };
    for (const Case& c : {Case{false, false, PromptButton::No}, Case{true, false, PromptButton::None},
                          Case{true, true, PromptButton::None}}) {
        onNextModal([&](QWidget* modal) {
            if (c.close) {
                modal->close();
                return;
            }
            // The key goes straight to the box, without depending on keyboard focus. sendEvent()
            // delivers before it returns, so the event can live on the stack.
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(modal, &escape);
        });
        MessageRequest request{PromptIcon::Question, QStringLiteral("t"), QStringLiteral("x"), {},
                               PromptButton::Yes | PromptButton::No, PromptButton::Yes, {}};
        request.escapeAnswersNone = c.escapeAnswersNone;
        WidgetPrompter prompter;
        EXPECT_EQ(prompter.message(nullptr, request), c.expected) << c.escapeAnswersNone << c.close;
    }
}

TEST(WidgetPrompter, DialogsRunModallyWithTheirResultCode)
{
    WidgetPrompter prompter;
    QDialog dialog;
    // 3 is neither QDialog::Rejected (0) nor QDialog::Accepted (1), so getting it back shows that
    // the code is passed on as it is and not reduced to yes or no.
    onNextModal([](QWidget* modal) { static_cast<QDialog*>(modal)->done(3); });
    EXPECT_EQ(prompter.runDialog(dialog), 3);

    onNextModal([](QWidget* modal) {
        auto* input = qobject_cast<QInputDialog*>(modal);
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(input->textValue(), QStringLiteral("one"));
        // The line break has to survive the round trip: the answer is compared with the same two
        // lines.
        input->setTextValue(QStringLiteral("one\ntwo"));
        input->accept();
    });
    EXPECT_EQ(prompter.inputMultiLineText(nullptr, QStringLiteral("t"), QStringLiteral("l"), QStringLiteral("one")),
              std::optional<QString>(QStringLiteral("one\ntwo")));
    // Cancelling answers nullopt, which callers can tell apart from an accepted empty text, even
    // though the initial text here is empty too.
    onNextModal([](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); });
    EXPECT_EQ(prompter.inputMultiLineText(nullptr, QStringLiteral("t"), QStringLiteral("l"), QString()), std::nullopt);
}

// Each file choice of the prompter answers what the user typed, or nothing when cancelled.
TEST(WidgetPrompter, FileDialogsAnswerTheChoice)
{
    test::PrivateSettings settings;
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("shows"));
    // The files only have to exist, so they stay empty; each is closed when its QFile goes out of
    // scope at the end of the round.
    for (const char* name : {"a.vdx", "b.vdx", "notes.txt"}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString filter = QStringLiteral("Orvane工程 (*.vdx);;全部文件 (*)");
    WidgetPrompter prompter;
    // Goes in as the filter to preselect and comes out as the one in use at the end. It names the
    // second filter of the list, so a dialog that ignored it and started on the first would change
    // the answer.
    QString chosenFilter = QStringLiteral("全部文件 (*)");
    struct Case {
        const char* what;
        QString proposed; // in the name box when the dialog opens
        QString typed;    // empty: cancelled
        std::function<QStringList()> ask;
        QStringList answer;
    };
    // Brings single answers into the form of the multiple one: a path becomes a list of one, and
    // the empty string of a cancelled dialog becomes an empty list.
    const auto one = [](const QString& path) { return path.isEmpty() ? QStringList() : QStringList{path}; };
    // The ask functions run later, in the loop below, and refer to the prompter, folder and
    // filters by reference. Names typed without a path are resolved against the folder the dialog
    // shows, and several names are quoted and separated by spaces.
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
             // A braced list is evaluated from left to right, so the dialog has finished and
             // written chosenFilter before the second element copies it. The expected path ends in
             // plain "c": under the all-files filter no .vdx is added.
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
            // The name box is found by the object name it has inside Qt's own file dialog. A
            // native platform dialog has no such child widget.
            auto* box = dialog.findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->text(), c.proposed);
            if (c.typed.isEmpty())
                dialog.reject();
            else
                test::typeAndPressEnter(*box, c.typed);
        });
        // ask() opens the dialog and blocks; the action armed above types or cancels inside it,
        // and only then is there an answer to compare.
        EXPECT_EQ(c.ask(), c.answer);
    }
}

// Folders of files that block whoever reads them (as /proc/kmsg does for root): the file dialogs
// tell types and icons by name, so the window keeps answering while they list such a folder.
TEST(WidgetPrompter, SaveAsBrowsesAFolderOfFilesThatBlockTheirReaders)
{
    test::WatchedBlockingFolder blocking;
    // If no file in the folder blocks its reader, the checks below would hold whatever the dialog
    // read, so the test is skipped with the reason.
    if (!blocking.folder.blocks())
        GTEST_SKIP() << blocking.folder.failure().toStdString();
    MainWindow window;
    // Set by the action at its end. If the command opened no dialog, the stall and file checks
    // would still hold, and only this flag would show it.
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
    // A cancelled save must leave nothing behind. The name checked has the project suffix, since a
    // file called kmsg is in the folder from the start.
    EXPECT_FALSE(QFile::exists(blocking.folder.filePath("kmsg.vdx")));
}

TEST(WidgetPrompter, EveryFileDialogListsAFolderOfFilesThatBlockTheirReaders)
{
    WidgetPrompter prompter;
    const QString filter = QStringLiteral("Orvane工程 (*.vdx)");
    struct Case {
        const char* what;
        // A name the dialog is expected to list. The folder dialog is about directories, so its
        // case names "shows" instead of a file.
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
        // A new folder and watchdog for each case, so a stall is charged to the dialog that caused
        // it.
        test::WatchedBlockingFolder blocking;
        // The skip returns from the whole test, not only from this round of the loop.
        if (!blocking.folder.blocks())
            GTEST_SKIP() << blocking.folder.failure().toStdString();
        test::onNextFileDialog([&](QFileDialog& dialog) { test::typeNameAndCancel(dialog, c.listed, "kmsg"); });
        // The answer is dropped: the dialog is cancelled, and what counts is that it never waited
        // on a file.
        c.ask(blocking.folder.path());
        EXPECT_FALSE(blocking.watchdog.stalled()) << "the dialog read a file that blocks";
    }
}

// Acts on the next message box as soon as it is shown.
void onNextMessageBox(std::function<void(QMessageBox&)> action)
{
    // Unlike onNextModal(), this passes over modals of other kinds and keeps polling until the
    // active one is a message box. It can therefore be armed while a file dialog is still open,
    // for the box that follows it.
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
    // Only a regular file goes on to the open below. Where something else stands at this path,
    // such as a device mounted over it, the answer is the last one of the function.
    if (::stat("/proc/kmsg", &info) == 0 && S_ISREG(info.st_mode)) {
        // Opening reads nothing yet.
        const int fd = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // The mode bits do not settle whether the log may be opened, so it is tried. O_NONBLOCK
        // keeps the attempt from waiting, and the descriptor is closed again at once.
        if (fd < 0)
            return QStringLiteral("没有访问权限");
        ::close(fd);
    }
    // Reached in two ways: the path is no regular file by its mode, or it is one and could be
    // opened. Even then the program is expected to refuse it with this reason.
    return QStringLiteral("不是普通文件");
}

// Open, with a file typed whose reading could wait for ever: a pipe without a writer, a file of
// the kernel's (whose size says nothing), a file another program holds a lease on (as /proc/kmsg
// holds its reader as root). Each is refused at once with the reason, and the window answers all
// along.
TEST(FileDialogs, OpeningAFileWhoseReadingCanWaitIsRefusedAtOnce)
{
    test::WatchedBlockingFolder blocking;
    // The expected reasons below are Chinese literals, so the language is fixed before any window
    // is made.
    setEnglishUi(false);
    struct Case {
        QString path;
        QString reason;
        bool english = false;
    };
    std::vector<Case> cases;
    // The "in use by another program" case can be expected only where the blocking file really
    // blocks; the other cases run regardless.
    if (blocking.folder.blocks())
        cases.push_back({blocking.folder.filePath("kmsg"), QStringLiteral("文件正被其他程序占用，请稍后再试")});
    // Opening a pipe for reading normally waits until some writer opens it, and none does here.
    cases.push_back({blocking.folder.filePath("pipe"), QStringLiteral("不是普通文件")});
    // stat() calls this a regular file of size 0 although it has contents, so a look at the file
    // type alone would not lead to this refusal.
    cases.push_back({QStringLiteral("/proc/self/status"), QStringLiteral("不是普通文件")});
    // Last: before the mend, nothing could free a read of it.
    if (QFileInfo::exists(QStringLiteral("/proc/kmsg")))
        cases.push_back({QStringLiteral("/proc/kmsg"), kernelLogRefusal()});
    // The pipe once more, now in English, so that both the reason and the sentence around it are
    // seen to follow the window's language.
    cases.push_back({blocking.folder.filePath("pipe"), QStringLiteral("Not a regular file"), true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        MainWindow window;
        window.workbench()->setEnglish(c.english);
        QString title;
        QString text;
        test::onNextFileDialog([&](QFileDialog& dialog) {
            // Armed before Enter is pressed, because Enter closes the file dialog and the error
            // box then opens within the same trigger() call, leaving no later moment to arm it.
            onNextMessageBox([&](QMessageBox& box) {
                title = box.windowTitle();
                text = box.text();
                box.accept();
            });
            test::typeAndPressEnter(nameBox(dialog), c.path);
        });
        window.form().actionOpen->trigger();
        // Checked before the texts, since a stalled window makes them meaningless.
        ASSERT_FALSE(blocking.watchdog.stalled()) << "the open waited on the file";
        ASSERT_EQ(title, c.english ? "Open failed" : "打开失败");
        // For /proc/self/status this gives "无法打开 /proc/self/status：不是普通文件". The two-argument arg()
        // fills both places in one pass, so a percent sign in the path is not taken for a
        // placeholder.
        ASSERT_EQ(text, (c.english ? QStringLiteral("Cannot open %1: %2") : QStringLiteral("无法打开 %1：%2"))
                            .arg(c.path, c.reason));
    }
    setEnglishUi(false);
}

// The folder some other dialog was left in (here /proc after a failed save, /dev after a cancelled
// open) is no start folder: each dialog starts where its own kind of file was last chosen with
// success, or in the user's documents folder.
TEST(FileDialogs, EachDialogStartsInTheFolderOfItsOwnKindOfFile)
{
    test::PrivateSettings settings;
    QTemporaryDir dir;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // The start folder when nothing has been chosen yet: the documents folder, or the home folder
    // on a machine where the former does not exist.
    const QString nowhere = QFileInfo(documents).isDir() ? documents : QDir::homePath();
    // One window serves all the steps, so what a step leaves behind reaches the next one. The
    // order of the steps is part of the test.
    MainWindow window;
    window.workbench()->setEnglish(false);
    QAction* saveAs = window.form().actionSaveAs;
    QAction* open = window.form().actionOpen;
    QAction* importDxf = window.form().actionImportDxf;

    // Each step: the command, where its dialog started, and what the user does there.
    struct Step {
        const char* what;
        QAction* command;
        QString startedIn;
        std::function<void(QFileDialog&)> act;
        bool fails = false; // the command ends with a message box
    };
    const auto cancel = [](QFileDialog& dialog) { dialog.reject(); };
    const auto typeAndEnter = [](const QString& typed) {
        // The text is captured by value, because the returned action runs long after this helper
        // has returned.
        return [typed](QFileDialog& dialog) { test::typeAndPressEnter(nameBox(dialog), typed); };
    };
    // Goes to `folder` as a user does, by typing it, then types `name` (none: cancels).
    const auto goTo = [](const QString& folder, const QString& name) {
        return [folder, name](QFileDialog& dialog) {
            test::typeAndPressEnter(nameBox(dialog), folder);
            // Entering the folder may take a moment. The name typed next is relative, so it must
            // wait until the dialog is there or it would be resolved against the previous folder.
            EXPECT_TRUE(test::waitFor([&] { return dialog.directory().absolutePath() == folder; }));
            if (name.isEmpty())
                dialog.reject();
            else
                test::typeAndPressEnter(nameBox(dialog), name);
        };
    };
    // The failed save into /proc and the open cancelled in /dev must leave the start folder
    // unchanged. The one successful save moves it to the temporary folder for both saving and
    // opening projects, while the DXF import, a different kind of file, still starts where it did.
    const Step steps[] = {
        {"a save into /proc fails", saveAs, nowhere, goTo(QStringLiteral("/proc"), QStringLiteral("x.vdx")), true},
        {"save as after the failed save", saveAs, nowhere, cancel},
        {"an open left in /dev", open, nowhere, goTo(QStringLiteral("/dev"), QString())},
        {"DXF import after the cancelled open", importDxf, nowhere, cancel},
        {"open after the cancelled open", open, nowhere, cancel},
        {"a save that succeeds", saveAs, nowhere, typeAndEnter(dir.filePath("show.vdx"))},
        {"save as: the project's folder", saveAs, dir.path(), cancel},
        {"open: the folder of the last project", open, dir.path(), cancel},
        {"DXF import: still its own", importDxf, nowhere, cancel},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        QString startedIn;
        QString failure;
        test::onNextFileDialog([&](QFileDialog& dialog) {
            // Read before the step acts, since acting may take the dialog to another folder.
            startedIn = dialog.directory().absolutePath();
            // Armed only for a step that is to fail. Otherwise the poll would go on waiting and
            // catch the message box of some later step.
            if (step.fails)
                onNextMessageBox([&](QMessageBox& box) {
                    failure = box.windowTitle();
                    box.accept();
                });
            step.act(dialog);
        });
        step.command->trigger();
        EXPECT_EQ(startedIn.toStdString(), step.startedIn.toStdString());
        // For a step that succeeds or is cancelled no box is handled, so the title stays empty and
        // matches "".
        EXPECT_EQ(failure, step.fails ? "保存失败" : "");
    }
    EXPECT_TRUE(QFile::exists(dir.filePath("show.vdx")));
}

// "所有文件 (*.*)" lists every file, those without a dot in their name too, and keeps its text.
TEST(FileDialogs, AllFilesListsEveryFile)
{
    test::PrivateSettings settings;
    QTemporaryDir dir;
    for (const char* name : {"notes", "project", "show.vdx", "plan.json"}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The Open dialog starts in the folder stored under this key, so it has to be written before
    // the command is triggered.
    QSettings().setValue(QStringLiteral("paths/lastProjectDirectory"), dir.path());
    MainWindow window;
    QStringList projects;
    QStringList all;
    QString shownFilter;
    test::onNextFileDialog([&](QFileDialog& dialog) {
        // The dialog fills its list in the background. Reading the names before show.vdx has
        // appeared could give an empty list.
        EXPECT_TRUE(test::waitFor([&] { return test::listedNames(dialog).contains("show.vdx"); }));
        projects = test::listedNames(dialog);
        auto* types = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        ASSERT_NE(types, nullptr);
        types->setFocus();
        QTest::keyClick(types, Qt::Key_End); // the last filter, as a user picks it
        // Taken as a wildcard, *.* would need a dot and list only show.vdx and plan.json. Four
        // names mean that "notes" and "project" are there too.
        EXPECT_TRUE(test::waitFor([&] { return test::listedNames(dialog).size() == 4; }))
            << test::listedNames(dialog).join(' ').toStdString();
        all = test::listedNames(dialog);
        shownFilter = types->currentText();
        dialog.reject();
    });
    window.form().actionOpen->trigger();
    // The order in which the dialog lists the files is not under test, so both lists are sorted
    // before comparing.
    projects.sort();
    all.sort();
    EXPECT_EQ(projects, QStringList{"show.vdx"});
    EXPECT_EQ(all, (QStringList{"notes", "plan.json", "project", "show.vdx"}));
    EXPECT_EQ(shownFilter, "所有文件 (*.*)");
}

// "shows", a folder; "notes", 100 bytes; "show.vdx", 1.5 KB.
bool fillWithAFolderAndTwoFiles(const QTemporaryDir& dir)
{
    if (!QDir(dir.path()).mkdir("shows"))
        return false;
    // 1536 bytes are 1.5 × 1024 and show as "1.5 KB", while 100 bytes stay below the first unit
    // and show as a byte count.
    for (const auto& [name, size] : {std::pair{"notes", 100}, std::pair{"show.vdx", 1536}}) {
        QFile file(dir.filePath(name));
        // write() returns -1 on an error and may return less than asked, so anything but the full
        // size counts as failure.
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(size, 'x')) != size)
            return false;
    }
    return true;
}

// The file list speaks the interface's language: the types, sizes and dates of its files.
TEST(FileDialogs, TheFileListSpeaksTheInterfacesLanguage)
{
    test::PrivateSettings settings;
    QTemporaryDir dir;
    ASSERT_TRUE(fillWithAFolderAndTwoFiles(dir));
    struct Row {
        QString size;
        QString type;
        QString date;
    };
    // Sets the language before the dialog is made, collects the cells as strings while it is open,
    // and sets Chinese again before returning, so the caller gets plain copies that no longer need
    // the view.
    const auto rowsShown = [&](bool english) {
        setEnglishUi(english);
        std::map<QString, Row> rows;
        test::onNextFileDialog([&](QFileDialog& dialog) {
            const auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
            ASSERT_NE(view, nullptr);
            const auto read = [&] {
                // waitFor() may call this several times while the folder is loading, so each
                // attempt starts from nothing and no half-loaded row stays behind.
                rows.clear();
                const QModelIndex root = view->rootIndex();
                for (int row = 0; row < view->model()->rowCount(root); ++row) {
                    // The columns are name, size, type and date, in this order. The rows are
                    // children of the view's root index, which stands for the folder shown.
                    const auto cell = [&](int column) { return view->model()->index(row, column, root).data().toString(); };
                    rows[cell(0)] = Row{cell(1), cell(2), cell(3)};
                }
                // Types and dates can arrive after the names, so all three rows must have both.
                // The size is left out because a folder's size is empty for good.
                return rows.size() == 3 && std::all_of(rows.begin(), rows.end(), [](const auto& entry) {
                           return !entry.second.type.isEmpty() && !entry.second.date.isEmpty();
                       });
            };
            EXPECT_TRUE(test::waitFor(read));
            dialog.reject();
        });
        WidgetPrompter().openFileName(nullptr, QStringLiteral("t"), dir.path(), QStringLiteral("所有文件 (*)"));
        setEnglishUi(false);
        return rows;
    };

    const std::map<QString, Row> chinese = rowsShown(false);
    // Stops here on a missing row, because at() below would throw for a name that is not in the
    // map.
    ASSERT_EQ(chinese.size(), 3u);
    EXPECT_EQ(chinese.at("shows").type, "文件夹");
    EXPECT_EQ(chinese.at("shows").size, "");
    EXPECT_EQ(chinese.at("notes").size, "100 字节");
    EXPECT_EQ(chinese.at("show.vdx").size, "1.5 KB");
    const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
    // Year first and a 24-hour clock; month, day and hour may have one or two digits, the minutes
    // always two.
    const QRegularExpression chineseDate(QStringLiteral(R"(^\d{4}/\d{1,2}/\d{1,2} \d{1,2}:\d{2}$)"));
    for (const auto& [name, row] : chinese) {
        // A machine with the program's own package installed knows its project type by the
        // program's name ("Orvane 工程"); the rest of the text is still the interface's.
        QString type = row.type;
        type.remove(QStringLiteral("Orvane"));
        EXPECT_FALSE(type.contains(latin)) << name.toStdString() << ": " << row.type.toStdString();
        EXPECT_TRUE(chineseDate.match(row.date).hasMatch()) << row.date.toStdString();
    }

    const std::map<QString, Row> english = rowsShown(true);
    ASSERT_EQ(english.size(), 3u);
    EXPECT_EQ(english.at("shows").type, "Folder");
    EXPECT_EQ(english.at("notes").size, "100 bytes");
    EXPECT_EQ(english.at("show.vdx").size, "1.5 KB");
    // Some locale data puts a narrow no-break space, U+202F, before AM or PM. Without Unicode
    // properties switched on, \s does not match it, so it is named beside \s; the separator may
    // also be absent.
    const QRegularExpression englishDate(QStringLiteral(R"(^\d{1,2}/\d{1,2}/\d{2} \d{1,2}:\d{2}[\s\x{202f}]?[AP]M$)"));
    for (const auto& [name, row] : english)
        EXPECT_TRUE(englishDate.match(row.date).hasMatch()) << row.date.toStdString();
}

// In the detail view the sizes and dates show whole: their columns take the width of what they hold.
TEST(FileDialogs, TheSizeAndDateColumnsFitWhatTheyShow)
{
    test::PrivateSettings settings;
    QTemporaryDir dir;
    ASSERT_TRUE(fillWithAFolderAndTwoFiles(dir));
    // Both languages are tried because their date texts differ in length, and so does the width
    // they need.
    for (const bool english : {false, true}) {
        SCOPED_TRACE(english ? "English" : "Chinese");
        setEnglishUi(english);
        std::map<int, std::pair<int, int>> widths; // column: shown, needed
        test::onNextFileDialog([&](QFileDialog& dialog) {
            dialog.resize(1200, 700);
            auto* details = dialog.findChild<QAbstractButton*>(QStringLiteral("detailModeButton"));
            ASSERT_NE(details, nullptr);
            // The columns show only in the detail view, so the dialog is switched to it before
            // anything is measured.
            details->click();
            const auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
            ASSERT_NE(view, nullptr);
            // The width a cell needs to show its text unelided, margins included.
            const auto needed = [view](int column) {
                // The option carries the view's font and style, so the delegate's size hint is the
                // one that holds for this view. The widest cell decides the column.
                QStyleOptionViewItem option;
                option.initFrom(view);
                option.widget = view;
                int width = 0;
                const QModelIndex root = view->rootIndex();
                for (int row = 0; row < view->model()->rowCount(root); ++row) {
                    const QModelIndex cell = view->model()->index(row, column, root);
                    width = std::max(width, view->itemDelegateForIndex(cell)->sizeHint(option, cell).width());
                }
                return width;
            };
            const auto fits = [&] {
                // Lets pending layout and column resizing happen before the widths are read.
                QCoreApplication::processEvents();
                // With no rows yet the needed width would be 0 and any column would seem to fit,
                // so measuring waits for all three entries.
                if (view->model()->rowCount(view->rootIndex()) != 3)
                    return false;
                // Column 1 is the size and column 3 the date; name and type are not measured.
                for (const int column : {1, 3})
                    widths[column] = {view->header()->sectionSize(column), needed(column)};
                return std::all_of(widths.begin(), widths.end(),
                                   [](const auto& entry) { return entry.second.first >= entry.second.second; });
            };
            EXPECT_TRUE(test::waitFor(fits));
            dialog.reject();
        });
        WidgetPrompter().openFileName(nullptr, QStringLiteral("t"), dir.path(), QStringLiteral("所有文件 (*)"));
        setEnglishUi(false);
        // Repeats the comparison on the last widths measured, so that a failure names the column
        // and both numbers instead of only a wait that ran out.
        for (const auto& [column, width] : widths)
            EXPECT_GE(width.first, width.second) << "column " << column;
    }
}

// What a tool tip shows: Qt reads a text as markup exactly when it might be rich text.
QString shownText(const QString& toolTip)
{
    if (!Qt::mightBeRichText(toolTip))
        return toolTip;
    // The document renders the markup, and its plain text is what a reader sees: "&lt;b&gt;"
    // becomes "<b>" again, while a real tag disappears.
    QTextDocument document;
    document.setHtml(toolTip);
    return document.toPlainText();
}

// Two rules are checked: what the tip shows equals the original text, and a text Qt would not take
// for markup comes back unchanged.
TEST(PlainToolTip, ShowsEveryTextLiterallyAndLeavesPlainTextsAlone)
{
    // Some samples have double spaces and line breaks because HTML collapses both. A tip that only
    // escaped the angle brackets would show "two  spaces" with a single space and fail.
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
        // The empty string falls under this rule too: it is no markup, so its tip must be empty as
        // well.
        if (!Qt::mightBeRichText(text)) {
            EXPECT_EQ(tip, text);
        }
    }
}

} // namespace
} // namespace orvane
