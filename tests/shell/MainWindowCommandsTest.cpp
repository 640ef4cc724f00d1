/*
 * Drives the main window through its own widgets and actions and checks the session, the status
 * line, the canvas and the prompts that come out. A scripted prompter answers the dialogs, so a
 * test queues its answers first, triggers the command and then reads what was asked. Frames reach
 * the canvas asynchronously, which is why colours are waited for and not read at once. The file
 * tests add a temporary folder and settings of their own around the same window.
 */
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"
#include "shell/NativeLightCanvasWindow.h"
#include "storage/NativeProjectJson.h"
#include "storage/ProjectFile.h"
#include "support/FakePrompter.h"
#include "support/GatedFrameSource.h"
#include "support/PrivateSettings.h"
#include "support/TestDocuments.h"
#include "tools/DxfTestDrawings.h"
#include "CanvasInput.h"

#include "support/WaitFor.h"
#include "support/StatusLine.h"
#include "workbench/Workbench.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

namespace orvane {
namespace {

using test::waitFor;

// A main window whose dialogs are scripted.
class Window {
public:
    Window()
    {
        QStandardPaths::setTestModeEnabled(true);
        auto fake = std::make_unique<test::FakePrompter>();
        // The window takes ownership below; this pointer stays valid for as long as `window` does.
        prompter = fake.get();
        window.setPrompter(std::move(fake));
    }

    // Replaces the project with `document` as one edit and selects effect 0.
    void load(const ProjectDocument& document)
    {
        // Goes through the session like a user's edit, so the project counts as modified
        // afterwards and commands that replace it will ask first.
        ASSERT_TRUE(window.session().editDocument("load", [&](ProjectDocument& doc) -> std::optional<std::string> {
            doc = document;
            return std::nullopt;
        }));
    }

    MainWindowUi& ui() { return window.form(); }

    MainWindow window;
    test::FakePrompter* prompter = nullptr;
};

// One line of `lamps` lamps and one effect whose frames have the given durations; frame k colours
// every lamp with red = 10 × (k + 1).
ProjectDocument animatedProject(int lamps, const std::vector<int>& durations)
{
    ProjectDocument doc;
    doc.editableGraphs().push_back(test::line(1, 1, lamps));
    TimelineEffect effect;
    effect.id = 1;
    effect.name = "动画";
    // Three frames give red 10, 20 and 30, which lets a test tell from a colour which frame is
    // shown. Red is one byte: the 25th frame has 250, and a 26th would wrap from 260 to 4.
    for (std::size_t k = 0; k < durations.size(); ++k)
        effect.frames.push_back(AnimationFrame{k + 1, durations[k],
                                               FramePayload::fromColors(ColorList(static_cast<std::size_t>(lamps),
                                                                                  Color{static_cast<std::uint8_t>(10 * (k + 1)), 0, 0, 255, 0}))});
    doc.effects.push_back(effect);
    return doc;
}

TEST(MainWindowCommands, GridGeneration)
{
    Window w;
    // 2000 × 1001 is 2,002,000 lamps, one row's worth of columns short of nothing but just past
    // the limit of 2,000,000, so the request is refused and the project stays empty.
    w.ui().rowsSpinBox->setValue(2000);
    w.ui().columnsSpinBox->setValue(1001);
    w.ui().generateGridButton->click();
    ASSERT_EQ(w.prompter->messages.size(), 1u);
    EXPECT_EQ(w.prompter->messages[0].title, "网格过大");
    EXPECT_EQ(w.prompter->messages[0].text, "请求了2002000个灯点，当前安全上限为2000000。");
    EXPECT_EQ(w.window.session().document().pointCount(), 0u);

    // 60 × 44 gives 2640 lamps.
    w.ui().rowsSpinBox->setValue(60);
    w.ui().columnsSpinBox->setValue(44);
    w.ui().generateGridButton->click();
    EXPECT_EQ(w.prompter->messages.size(), 1u) << "an empty project is replaced without asking";
    EXPECT_EQ(w.ui().pointValue->text(), "2640");
    EXPECT_EQ(test::statusLine(w.window), "已生成2640个灯点。");

    // Would make 600 lamps, but the project is no longer empty, so the command asks; after No all
    // 2640 lamps are still there.
    w.ui().columnsSpinBox->setValue(10);
    w.prompter->answers = {PromptButton::No};
    w.ui().generateGridButton->click();
    EXPECT_EQ(w.prompter->messages.back().title, "替换当前灯点");
    EXPECT_EQ(w.window.session().document().pointCount(), 2640u);
}

TEST(MainWindowCommands, NewContentIsShownWholeAndTheZoomReadOutFollows)
{
    Window w;
    w.window.resize(1200, 800);
    w.window.show();
    LightCanvasWidget* canvas = w.ui().canvasWidget;
    // The canvas gets its real size only once the window has been laid out. Fixing the size
    // earlier would freeze a placeholder size.
    ASSERT_TRUE(waitFor([&] { return canvas->width() > 200; }));
    QCoreApplication::processEvents();
    canvas->setFixedSize(canvas->size()); // no resize may do the fitting for the command
    QCoreApplication::processEvents();
    const auto shownWhole = [&] {
        // Without lamps there are no bounds, and nothing counts as shown.
        const std::optional<LampBounds> bounds = w.window.session().document().lampBounds();
        if (!bounds)
            return false;
        // Both corners of the lamps' bounding box are mapped to canvas pixels and must lie inside
        // the widget, so a view that is merely centred but too close fails.
        const QPointF topLeft = canvas->worldToScreen({bounds->minX, bounds->minY});
        const QPointF bottomRight = canvas->worldToScreen({bounds->maxX, bounds->maxY});
        return topLeft.x() >= 0 && topLeft.y() >= 0 && bottomRight.x() <= canvas->width()
               && bottomRight.y() <= canvas->height();
    };

    // A grid far larger than the canvas at 100 %.
    w.ui().rowsSpinBox->setValue(200);
    w.ui().columnsSpinBox->setValue(150);
    w.ui().generateGridButton->click();
    EXPECT_TRUE(waitFor(shownWhole)) << "zoom " << canvas->zoom();

    // Zooming away and fitting again updates the read-out with the fitted zoom.
    QString status;
    // Connected after the first fit, so the text examined below comes from the wheel or the fit
    // action.
    QObject::connect(canvas, &LightCanvasWidget::viewStatusChanged, canvas, [&](const QString& text) { status = text; });
    // Zooms in until part of the grid is out of view; the next line makes sure of it, since
    // otherwise the fit would have nothing to prove.
    test::wheel(canvas->nativeWindow(), QPointF(100, 100), 600);
    ASSERT_FALSE(shownWhole());
    w.window.findChild<QAction*>(QStringLiteral("actionFit"))->trigger();
    EXPECT_TRUE(shownWhole());
    // A zoom factor of 1.0 reads "Zoom: 100.0%". The number is taken from the canvas itself, so
    // the text must agree with the fitted view.
    EXPECT_TRUE(status.endsWith(QStringLiteral("Zoom: %1%").arg(canvas->zoom() * 100.0, 0, 'f', 1)))
        << status.toStdString();
}

TEST(MainWindowCommands, EffectsAndFrameLists)
{
    Window w;
    w.load(animatedProject(3, {40, 100, 40}));
    EXPECT_EQ(w.ui().effectComboBox->count(), 1);
    ASSERT_EQ(w.ui().frameListWidget->count(), 3);
    // The list labels frames by their index from 0, unlike the delete question further down, which
    // counts from 1.
    EXPECT_EQ(w.ui().frameListWidget->item(1)->text(), "1\n100 ms");
    EXPECT_EQ(w.ui().frameCountLabel->text(), "3 帧");

    // A name of blanks only is replaced by a numbered default; the new effect is the second, hence
    // "Effect 2", and it becomes the selected one.
    w.prompter->texts = {QString("   ")};
    w.ui().addEffectButton->click();
    EXPECT_EQ(w.window.session().document().effects.back().name, "Effect 2");
    EXPECT_EQ(test::statusLine(w.window), "已添加效果：Effect 2");
    EXPECT_EQ(w.ui().effectComboBox->currentIndex(), 1);
    EXPECT_FALSE(w.ui().pasteFramesButton->isEnabled());

    // A range that is not contiguous is refused.
    w.ui().effectComboBox->setCurrentIndex(0);
    w.ui().frameListWidget->clearSelection();
    // Rows 0 and 2 without row 1 leave a gap, so there is no single range to copy.
    w.ui().frameListWidget->item(0)->setSelected(true);
    w.ui().frameListWidget->item(2)->setSelected(true);
    EXPECT_FALSE(w.window.selectedFrameRange().valid);
    // click() has no effect on a disabled button. Enabling it by hand reaches the command's own
    // check of the range.
    w.ui().copyFramesButton->setEnabled(true);
    w.ui().copyFramesButton->click();
    EXPECT_EQ(w.prompter->messages.back().text, "请选择连续的帧范围。");

    // Delete asks with frame numbers counted from 1.
    w.ui().frameListWidget->clearSelection();
    // Rows 0 and 1 appear in the question as frames 1 to 2; of the three frames one is left.
    for (int row : {0, 1})
        w.ui().frameListWidget->item(row)->setSelected(true);
    w.prompter->answers = {PromptButton::Yes};
    w.ui().deleteFramesButton->click();
    EXPECT_EQ(w.prompter->messages.back().text, "确定删除第1至第2帧吗？");
    EXPECT_EQ(w.window.session().document().effects[0].frames.size(), 1u);
}

TEST(MainWindowCommands, NavigationSelectsTheTargetFrameAlone)
{
    Window w;
    w.load(animatedProject(3, {40, 40, 40, 40}));
    QListWidget* list = w.ui().frameListWidget;
    const auto selectedRows = [&] {
        std::vector<int> rows;
        for (const QListWidgetItem* item : list->selectedItems())
            rows.push_back(list->row(item));
        // Qt does not promise any order for selectedItems(), so the rows are sorted before they
        // are compared.
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    struct Step {
        QToolButton* button;
        int row;
    };
    // The row expected after each button, counting from the clicked row: next goes from 1 to 2,
    // previous from 3 to 2, and first and last go to 0 and 3.
    const Step steps[] = {{w.ui().firstFrameButton, 0},
                          {w.ui().nextFrameButton, 2},
                          {w.ui().lastFrameButton, 3},
                          {w.ui().previousFrameButton, 2}};
    w.window.resize(1200, 800);
    // The click needs item rectangles, which are only meaningful once the list has been laid out
    // and shown.
    w.window.show();
    for (const Step& step : steps) {
        // The user clicks a frame, then a navigation button.
        const int clicked = step.button == w.ui().previousFrameButton ? 3 : 1;
        test::click(list->viewport(), list->visualItemRect(list->item(clicked)).center());
        // Makes sure the click landed on the intended item before the button is tried.
        ASSERT_EQ(list->currentRow(), clicked);
        step.button->click();
        EXPECT_EQ(list->currentRow(), step.row);
        // A plain change of the current row could leave the clicked row selected as well; the
        // selection must be the target alone.
        EXPECT_EQ(selectedRows(), std::vector<int>{step.row}) << step.button->objectName().toStdString();
        EXPECT_TRUE(w.window.selectedFrameRange().valid);
    }
}

TEST(MainWindowCommands, PlaybackHoldsEachFrameForItsDurationAndWraps)
{
    Window w;
    w.load(animatedProject(2, {40, 150, 40}));
    w.window.workbench()->setWorkspaceMode(CompositeWorkspace); // frames are shown there only
    QElapsedTimer clock;
    std::vector<std::pair<int, qint64>> shown;
    // Connected after loading, so only the row changes made by playback are recorded, each with
    // the time it happened.
    QObject::connect(w.ui().frameListWidget, &QListWidget::currentRowChanged,
                     [&](int row) { shown.emplace_back(row, clock.elapsed()); });
    clock.start();
    w.ui().playPauseButton->setChecked(true);
    EXPECT_EQ(w.ui().playPauseButton->text(), "暂停");
    // Starting at row 0, the changes are 1, 2, 0 and 1, so four of them include the wrap.
    ASSERT_TRUE(waitFor([&] { return shown.size() >= 4; }));
    w.ui().playPauseButton->setChecked(false);
    EXPECT_EQ(w.ui().playPauseButton->text(), "播放");
    EXPECT_EQ(shown[0].first, 1);
    EXPECT_EQ(shown[1].first, 2);
    EXPECT_EQ(shown[2].first, 0) << "playback wraps";
    // The first entry marks the arrival at row 1 and the second its end, so their distance is that
    // frame's 150 ms, with 10 ms allowed for timer tolerance.
    EXPECT_GE(shown[1].second - shown[0].second, 140) << "frame 1 is held for its own duration";

    // The canvas shows the frame's colours.
    w.ui().frameListWidget->setCurrentRow(1);
    // Row 1 carries red 10 × 2 = 20. The frame is delivered asynchronously, so the colour is
    // waited for.
    ASSERT_TRUE(waitFor([&] { return w.ui().canvasWidget->pointColor(0).r == 20; }));

    // Any edit stops playback.
    w.ui().playPauseButton->setChecked(true);
    // Even a change to a frame that is not being shown has to stop playback.
    ASSERT_TRUE(w.window.session().setFrameDuration(0, 0, 80));
    EXPECT_FALSE(w.ui().playPauseButton->isChecked());
}

// A Qt message handler is a plain function and cannot capture anything, so the lines are collected
// in a variable outside the test.
QStringList traceLines;

// Keeps the playback records of the performance trace.
void captureTrace(QtMsgType, const QMessageLogContext&, const QString& message)
{
    // While this handler is installed, messages that do not match are dropped and not printed.
    if (message.startsWith(QLatin1String("ORVANE_PERFORMANCE ")) && message.contains(QLatin1String("\"playback\"")))
        traceLines.push_back(message);
}

// Playing frames that have to be read: each is on the canvas before the next row comes, none is
// skipped, and a frame not read in time holds playback where it is while the window answers. The
// performance trace tells how many frames were shown and waited for.
TEST(MainWindowCommands, PlaybackShowsEveryReadFrameInOrderAndWaitsForALateOne)
{
    Window w;
    qputenv("ORVANE_PERFORMANCE_TRACE", "1");
    // The list outlives a test, so lines from an earlier run in the same process would upset the
    // count below.
    traceLines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureTrace);
    // Its reads stop at a gate until open() is called, which lets the test hold back the frames
    // for as long as it likes.
    auto source = std::make_shared<test::GatedFrameSource>(3, std::make_shared<FrameReadCache>());
    ProjectDocument doc;
    doc.editableGraphs().push_back(test::line(1, 1, 3));
    TimelineEffect effect;
    effect.id = 1;
    effect.name = "动画";
    for (std::uint64_t k = 0; k < 6; ++k)
        effect.frames.push_back(AnimationFrame{k + 1, 40, FramePayload::fromSource(source, k, 3)});
    doc.effects.push_back(effect);
    w.load(doc);
    w.window.workbench()->setWorkspaceMode(CompositeWorkspace);
    QListWidget* list = w.ui().frameListWidget;
    ASSERT_EQ(list->currentRow(), 0);
    // Frame k colours the first lamp red = k; the lamp is white until a frame arrives. The list tells
    // of the new current item before the window hears of the row: the canvas still shows the last frame.
    std::vector<std::pair<int, int>> rowAndShown;
    QObject::connect(list, &QListWidget::currentItemChanged, [&](QListWidgetItem* current, QListWidgetItem*) {
        rowAndShown.emplace_back(list->row(current), w.ui().canvasWidget->pointColor(0).r);
    });

    w.ui().playPauseButton->setChecked(true);
    ASSERT_TRUE(source->waitForReads(2)); // the still frame and the first frame played, at the gate
    bool answered = false;
    // This fires only if the event loop is running, so it shows that the held read blocks a worker
    // and not the window.
    QTimer::singleShot(0, [&] { answered = true; });
    ASSERT_TRUE(waitFor([&] { return answered; }));
    // Several frame durations pass; nothing may move on without the frame.
    QElapsedTimer clock;
    clock.start();
    // 150 ms is more than three frame durations of 40 ms; a playback driven by the clock alone
    // would have moved on by now.
    ASSERT_TRUE(waitFor([&] { return clock.elapsed() > 150; }));
    EXPECT_TRUE(rowAndShown.empty());
    // Still the lamp's own white, so no frame has been drawn.
    EXPECT_EQ(w.ui().canvasWidget->pointColor(0).r, 255);

    source->open();
    // Nine changes over six frames go past the wrap, so the step from the last frame back to the
    // first is covered too.
    ASSERT_TRUE(waitFor([&] { return rowAndShown.size() >= 9; }));
    // Stopped while the capturing handler is still installed, so that a record written at the stop
    // is caught.
    w.ui().playPauseButton->setChecked(false);
    qInstallMessageHandler(previous);
    qunsetenv("ORVANE_PERFORMANCE_TRACE");
    // Entry i pairs the new row with the red still on the canvas from the row before. At i = 0
    // that is row 1 with red 0, and at the wrap, i = 5, it is row 0 with red 5. A skipped or late
    // frame would break the pairing.
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(rowAndShown[i].first, static_cast<int>((i + 1) % 6)) << i;
        EXPECT_EQ(rowAndShown[i].second, static_cast<int>(i % 6)) << i;
    }
    ASSERT_EQ(traceLines.size(), 1) << traceLines.join('\n').toStdString();
    // 19 is the length of "ORVANE_PERFORMANCE " with its space; what follows is the JSON record.
    const QJsonObject played = QJsonDocument::fromJson(traceLines[0].mid(19).toUtf8()).object();
    EXPECT_EQ(played.value("stage"), "playback");
    EXPECT_GE(played.value("frames").toInt(), 9);
    EXPECT_GE(played.value("frames_waited_for").toInt(), 1);
    EXPECT_GT(played.value("fps").toDouble(), 0.0);
}

TEST(MainWindowCommands, ALateFrameOfAnotherEffectIsNotShown)
{
    Window w;
    ProjectDocument doc = animatedProject(2, {40});
    // A copy of the first effect with its own effect and frame ids and red 99 instead of 10, so
    // the canvas colour tells which effect is shown.
    TimelineEffect second = doc.effects[0];
    second.id = 2;
    second.frames[0].id = 2;
    second.frames[0].payload = FramePayload::fromColors(ColorList(2, Color{99, 0, 0, 255, 0}));
    doc.effects.push_back(second);
    w.load(doc);
    w.window.workbench()->setWorkspaceMode(CompositeWorkspace);
    // Switch effects faster than frames arrive: only the last effect's frame may be shown.
    for (int i = 0; i < 20; ++i)
        w.ui().effectComboBox->setCurrentIndex(i % 2 == 0 ? 1 : 0);
    // The loop ends with i = 19 on effect 0, so this is a real change and leaves effect 1
    // selected.
    w.ui().effectComboBox->setCurrentIndex(1);
    ASSERT_TRUE(waitFor([&] { return w.ui().canvasWidget->pointColor(0).r == 99; }));
    // Keeps delivering events after the right colour has appeared, so that a late frame of effect
    // 0 has the chance to overwrite it and be noticed.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(w.ui().canvasWidget->pointColor(0).r, 99);
}

class FileCommands : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    // Members are built in the order they are declared, so the settings and the folder exist
    // before the window does and are destroyed after it.
    test::PrivateSettings settings;
    QTemporaryDir dir;
    Window w;
};

TEST_F(FileCommands, SaveAsCompletesTheSuffix)
{
    w.load(animatedProject(3, {40}));
    struct Case {
        const char* typed;
        const char* saved;
    };
    // A name without a suffix gets .vdx, while an upper-case suffix already counts as one and is
    // kept.
    for (const Case& c : {Case{"show", "show.vdx"}, Case{"upper.VDX", "upper.VDX"}}) {
        w.prompter->files = {path(c.typed)};
        w.ui().actionSaveAs->trigger();
        EXPECT_TRUE(QFile::exists(path(c.saved))) << c.saved;
        EXPECT_EQ(test::statusLine(w.window), QString("工程已原子保存到 %1").arg(path(c.saved)));
        EXPECT_FALSE(w.window.session().isModified());
        EXPECT_EQ(w.window.session().projectPath(), path(c.saved));
    }

    // show.json becomes show.vdx, which exists: asked first; No saves nothing.
    ASSERT_TRUE(w.window.session().setFrameDuration(0, 0, 50));
    // Kept to show after the refused overwrite that the file has not changed by a single byte.
    const QByteArray before = [&] {
        QFile file(path("show.vdx"));
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }();
    w.prompter->files = {path("show.json")};
    w.prompter->answers = {PromptButton::No};
    w.ui().actionSaveAs->trigger();
    EXPECT_EQ(w.prompter->messages.back().title, "确认覆盖");
    EXPECT_EQ(w.prompter->messages.back().text, QString("目标 .vdx 工程已存在：\n%1\n\n是否覆盖？").arg(path("show.vdx")));
    EXPECT_TRUE(w.window.session().isModified());
    QFile file(path("show.vdx"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);

    // A plain save writes straight to the project path without any dialog.
    const auto inputs = w.prompter->inputs.size();
    // The project path comes from the last round of the loop, upper.VDX, so this save has a target
    // and needs no prompt.
    w.ui().actionSave->trigger();
    EXPECT_EQ(w.prompter->inputs.size(), inputs);
    EXPECT_FALSE(w.window.session().isModified());
}

TEST_F(FileCommands, OnlyAFolderASaveSucceededInIsOfferedAgain)
{
    const QString key = QStringLiteral("paths/lastProjectDirectory");
    // The starting value for the remembered folder; a failed save must leave it as it is.
    QSettings().setValue(key, dir.path());
    QFile plain(path("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("shows")));
    w.load(animatedProject(3, {40}));
    w.prompter->setDefaultAnswer(PromptButton::Discard); // Open asks about the unsaved project first

    // Folders no save can write into, even as root: a file system without files and a plain file.
    struct Case {
        QString typed;
        QString remembered; // the folder Open starts in afterwards
    };
    // The successful save comes last because it changes the remembered folder, and the failing
    // cases are recognised by the folder being unchanged.
    for (const Case& c : {Case{QStringLiteral("/proc/test.vdx"), dir.path()},
                          Case{path("plain") + QStringLiteral("/show.vdx"), dir.path()},
                          Case{path("shows/good"), path("shows")}}) {
        SCOPED_TRACE(c.typed.toStdString());
        // The prompter keeps its messages across the rounds, so each round compares with the count
        // at its start.
        const std::size_t shown = w.prompter->messages.size();
        w.prompter->files = {c.typed};
        w.ui().actionSaveAs->trigger();
        const bool failed = c.remembered == dir.path();
        ASSERT_EQ(w.prompter->messages.size(), shown + (failed ? 1u : 0u))
            << w.prompter->shown().join(QLatin1Char('\n')).toStdString();
        if (failed) {
            EXPECT_EQ(w.prompter->messages.back().title, "保存失败");
        }
        // A failed save leaves the project modified and a successful one does not, so the flag
        // equals `failed`.
        EXPECT_EQ(w.window.session().isModified(), failed);
        EXPECT_EQ(QSettings().value(key).toString().toStdString(), c.remembered.toStdString());

        // With no file queued the file choice counts as cancelled.
        w.prompter->files.clear();
        w.ui().actionOpen->trigger(); // cancelled at the file choice
        // A recorded choice has the form "title | starting path | filter"; sections 0 to 1 keep
        // the title and the folder.
        EXPECT_EQ(w.prompter->fileChoices.back().section(QStringLiteral(" | "), 0, 1).toStdString(),
                  (QStringLiteral("打开Orvane工程 | ") + c.remembered).toStdString());
    }
    EXPECT_TRUE(QFile::exists(path("shows/good.vdx")));
}

TEST_F(FileCommands, GuardProceedsOnlyWhenTheProjectIsSavedAfterAll)
{
    w.load(animatedProject(3, {40}));
    w.prompter->files = {path("guard.vdx")};
    // New asks about the unsaved project, and this answer makes it save first.
    w.prompter->answers = {PromptButton::Save};
    // An edit that reaches the session just as the save is adopted: the save succeeded, yet the
    // project is modified again when the guard looks.
    bool edited = false;
    QObject::connect(&w.window.session(), &ProjectSession::stateChanged, &w.window, [&] {
        // Unmodified for the first time means the save has just been adopted. `edited` is set
        // before the edit because the edit changes the session's state and can bring this handler
        // back.
        if (!edited && !w.window.session().isModified()) {
            edited = true;
            w.window.session().setFrameDuration(0, 0, 70);
        }
    });
    w.ui().actionNew->trigger();
    EXPECT_TRUE(edited);
    EXPECT_TRUE(QFile::exists(path("guard.vdx")));
    // An empty new project would have no lamps; three mean that New was given up.
    EXPECT_EQ(w.window.session().document().graphPointCount(), 3u) << "the newer edit was not dropped";
    EXPECT_TRUE(w.window.session().isModified());
}

TEST_F(FileCommands, LegacyExportAsksBeforeReplacingTheCompletedName)
{
    w.load(animatedProject(3, {40}));
    QFile existing(path("show.vd"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("keep");
    existing.close();
    // The typed name has no suffix, yet the question must come, because the completed name show.vd
    // is the one that exists.
    w.prompter->files = {path("show")};
    w.prompter->answers = {PromptButton::No};
    // Taken by position, so an entry added to the menu behind the export would be triggered
    // instead.
    QAction* exportAction = w.ui().fileMenu->actions().back(); // appended after Exit
    exportAction->trigger();
    EXPECT_EQ(w.prompter->messages.back().title, "确认覆盖");
    ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
    EXPECT_EQ(existing.readAll(), "keep");
    existing.close();

    // Here the suffix is added to the whole name, giving show.json.vd, whereas Save As turns
    // show.json into show.vdx.
    w.prompter->files = {path("show.json")};
    exportAction->trigger();
    EXPECT_TRUE(QFile::exists(path("show.json.vd")));
    EXPECT_EQ(test::statusLine(w.window), QString("已导出旧版兼容工程：%1").arg(path("show.json.vd")));
    EXPECT_TRUE(w.window.session().isModified()) << "the export leaves the session alone";
}

TEST_F(FileCommands, ImportsALampDrawingWiredToItsPorts)
{
    // The wire starts at the label C1-P1 and runs through the circles at x = 10 and x = 20, so
    // both lamps belong to controller 1, port 1, which is entry 0 of its port routes.
    const std::string drawing = test::DxfWriter()
                                    .entities()
                                    .label(0, 0, "C1-P1")
                                    .line(0, 0, 10, 0)
                                    .circle(10, 0, 1)
                                    .line(10, 0, 20, 0)
                                    .circle(20, 0, 1)
                                    .finish()
                                    .text();
    QFile file(path("lamps.dxf"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(drawing.data(), static_cast<qint64>(drawing.size()));
    file.close();

    w.prompter->files = {path("lamps.dxf")};
    // Picks the import that turns circle centres into lamps.
    w.prompter->itemChoices = {QString("灯点导入（圆心为灯点）")};
    w.ui().actionImportDxf->trigger();
    ASSERT_EQ(w.prompter->items.size(), 1u);
    EXPECT_EQ(w.prompter->items[0].objectName, "DxfImportModeDialog");
    EXPECT_TRUE(w.prompter->items[0].label.contains("C为控制器，P为端口"));
    ASSERT_FALSE(w.prompter->messages.empty());
    EXPECT_EQ(w.prompter->messages.back().title, "DXF导入报告") << w.prompter->messages.back().text.toStdString();
    EXPECT_EQ(test::statusLine(w.window), "DXF导入完成：2个灯点。");
    const ProjectDocument& doc = w.window.session().document();
    ASSERT_EQ(doc.controllers->size(), 1u);
    EXPECT_EQ((*doc.controllers)[0].portRoutes[0].size(), 2u) << "both lamps wired to port 1";
    EXPECT_TRUE(w.window.session().isModified());
    // An import is not a saved project: it counts as modified and has no path, so the next save
    // asks for one.
    EXPECT_TRUE(w.window.session().projectPath().isEmpty());
}

TEST_F(FileCommands, SaveAfterImportProposesTheProjectNameBesideTheSource)
{
    const std::string drawing =
        test::DxfWriter().entities().label(0, 0, "C1-P1").line(0, 0, 10, 0).circle(10, 0, 1).finish().text();
    const QByteArray legacy = QJsonDocument(writeProjectJson(animatedProject(3, {40}), true)).toJson();
    struct Case {
        const char* source;
        const char* proposed;
        QAction* command;
    };
    w.prompter->setDefaultAnswer(PromptButton::Discard); // each import replaces the unsaved one before it
    // Only the last suffix is replaced, whatever its case: site.v2.DXF becomes site.v2.vdx and
    // keeps the "v2".
    for (const Case& c : {Case{"complete.dxf", "complete.vdx", w.ui().actionImportDxf},
                          Case{"site.v2.DXF", "site.v2.vdx", w.ui().actionImportDxf},
                          Case{"old.json", "old.vdx", w.ui().actionOpen}}) {
        SCOPED_TRACE(c.source);
        QFile file(path(c.source));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        if (c.command == w.ui().actionImportDxf)
            file.write(drawing.data(), static_cast<qint64>(drawing.size()));
        else
            file.write(legacy);
        file.close();

        w.prompter->files = {path(c.source)};
        w.prompter->itemChoices = {QString("灯点导入（圆心为灯点）")};
        c.command->trigger();
        // The source path is remembered apart from the project path, and the proposal below is
        // derived from it.
        ASSERT_EQ(w.window.session().sourcePath(), path(c.source));

        // Cancelled: only the proposal matters.
        w.ui().actionSave->trigger();
        EXPECT_EQ(w.prompter->fileChoices.back().toStdString(),
                  QString("保存Orvane工程 | %1 | Orvane工程 (*.vdx)").arg(path(c.proposed)).toStdString());
    }
}

TEST_F(FileCommands, OpensASavedProjectAndPlaysItsFrames)
{
    // Written without the session, so the window starts out knowing nothing of this project and
    // has to get it from the file.
    const ProjectSaveResult saved =
        saveProjectFile(path("played.vdx"), animatedProject(4, {40, 40, 40}), QJsonObject());
    ASSERT_TRUE(saved.ok) << saved.error.toStdString();
    w.prompter->files = {path("played.vdx")};
    w.window.workbench()->setWorkspaceMode(CompositeWorkspace);
    w.ui().actionOpen->trigger();
    EXPECT_EQ(test::statusLine(w.window), "工程加载完成：4个灯点");
    EXPECT_FALSE(w.window.session().isModified());
    ASSERT_EQ(w.ui().frameListWidget->count(), 3);
    // A payload with a source fetches its colours when they are asked for, so the playback below
    // goes through reads of the saved file.
    ASSERT_NE(w.window.session().document().effects[0].frames[0].payload.source, nullptr) << "frames read from disk";

    // Frames as they reach the canvas (the lamps' own colour, 255, until the first arrives).
    std::vector<int> reds;
    w.ui().playPauseButton->setChecked(true);
    ASSERT_TRUE(waitFor([&] {
        const int red = w.ui().canvasWidget->pointColor(3).r;
        // Polling sees the same frame many times, so a red is recorded only when it differs from
        // the last one. 255 is left out because it stands for no frame yet.
        if (red != 255 && (reds.empty() || reds.back() != red))
            reds.push_back(red);
        return reds.size() >= 4;
    }));
    w.ui().playPauseButton->setChecked(false);
    // Three frames in order and then the first again: 10, 20, 30, 10. The fourth value shows that
    // playback wrapped.
    EXPECT_EQ(std::vector<int>(reds.begin(), reds.begin() + 4), (std::vector<int>{10, 20, 30, 10}));
}

} // namespace
} // namespace orvane
