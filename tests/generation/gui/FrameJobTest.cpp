/*
 * Tests how runFrameJob brings a background job's outcome back to its caller and what its progress
 * window shows meanwhile. The window tests hold the job on a Gate while timers on the calling
 * thread act on the window and copy its state into a Seen; only then does the Gate open and let
 * runFrameJob return. The Seen and the returned GeneratedFrames are checked afterwards. The job
 * has to run off the calling thread, since waiting there would keep the timer that opens the Gate
 * from firing.
 */
#include "generation/EffectGeneration.h"
#include "generation/FrameJob.h"

#include "support/TestDocuments.h"

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace orvane {
namespace {

using namespace std::chrono_literals;

// What the progress window showed at one moment.
struct Seen {
    bool visible = false;
    QString title;
    QString message;
    // Minus one is a value no case expects, so a window that was not found cannot pass for a bar
    // at 0.
    int minimum = -1;
    int maximum = -1;
    int value = -1;
    bool cancelEnabled = false;
};

// Copies the window's state out by object name, so the result outlives the window. Without a
// dialog it returns the defaults; once there is a dialog, the bar, label and button must exist
// under these names too.
Seen look(const QWidget& parent)
{
    Seen seen;
    auto* dialog = parent.findChild<QDialog*>(QStringLiteral("FrameJobProgress"));
    if (!dialog)
        return seen;
    auto* bar = dialog->findChild<QProgressBar*>(QStringLiteral("FrameJobBar"));
    seen.visible = dialog->isVisible();
    seen.title = dialog->windowTitle();
    seen.message = dialog->findChild<QLabel*>(QStringLiteral("FrameJobMessage"))->text();
    seen.minimum = bar->minimum();
    seen.maximum = bar->maximum();
    seen.value = bar->value();
    seen.cancelEnabled = dialog->findChild<QPushButton*>(QStringLiteral("FrameJobCancel"))->isEnabled();
    return seen;
}

// Holds a job in place until the test lets it return.
struct Gate {
    // Set by a timer on the calling thread and polled by the job's thread, hence atomic.
    std::atomic<bool> open{false};
    void wait() const
    {
        while (!open.load())
            std::this_thread::sleep_for(1ms);
    }
};

// Runs a job whose window the test looks at (after `act`, once some progress ticks have passed)
// before the gate opens.
std::shared_ptr<GeneratedFrames> runAndLook(const FrameJob& job, Gate& gate, int total, Seen& seen,
                                            const std::function<void(QDialog&)>& act = {})
{
    QWidget parent;
    // Acting at 100 ms leaves the window time to refresh before the look at 400 ms. Both timers
    // have parent as context, so neither fires after parent is gone; a job that returned too early
    // would leave seen at its defaults.
    QTimer::singleShot(100, &parent, [&] {
        if (act)
            act(*parent.findChild<QDialog*>(QStringLiteral("FrameJobProgress")));
    });
    QTimer::singleShot(400, &parent, [&] {
        seen = look(parent);
        // Opened last, because the job may return as soon as this is set and the window has to be
        // read before that.
        gate.open = true;
    });
    return runFrameJob(&parent, QStringLiteral("生成效果"), total, job);
}

TEST(FrameJob, ExceptionsBecomeTheErrorText)
{
    const struct {
        const char* name;
        FrameJob job;
        QString error;
    } cases[] = {
        {"runtime error", [](GenerationControl&) -> GeneratedFrames { throw std::runtime_error("坏"); },
         QStringLiteral("坏")},
        {"not a std::exception", [](GenerationControl&) -> GeneratedFrames { throw 42; },
         QStringLiteral("后台任务发生未知异常。")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<GeneratedFrames> result = runFrameJob(nullptr, QStringLiteral("t"), 0, c.job);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->error, c.error);
        EXPECT_TRUE(result->frames.empty());
        EXPECT_FALSE(result->cancelled);
        EXPECT_FALSE(result->succeeded());
    }
}

TEST(FrameJob, FramesWithAnErrorAreNoSuccess)
{
    GeneratedFrames record;
    // One default frame is enough for success; error and cancellation are then set one at a time,
    // so each is shown to block success by itself.
    record.frames.resize(1);
    EXPECT_TRUE(record.succeeded());
    record.error = QStringLiteral("x");
    EXPECT_FALSE(record.succeeded());
    record.error.clear();
    record.cancelled = true;
    EXPECT_FALSE(record.succeeded());
}

TEST(FrameJob, DismissingTheWindowOnlyAsksTheJobToStop)
{
    const struct {
        const char* name;
        std::function<void(QDialog&)> act;
    } ways[] = {
        {"Esc", [](QDialog& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); }},
        {"window closed", [](QDialog& dialog) { dialog.close(); }},
        {"cancel button", [](QDialog& dialog) { dialog.findChild<QPushButton*>()->click(); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        Gate gate;
        std::atomic<bool> sawCancel{false};
        const FrameJob job = [&](GenerationControl& control) {
            control.setTotal(10);
            control.setProgress(3);
            // Ends only when the dismissal has reached the control; if one of the ways did not
            // cancel, runFrameJob would not return and the test would hang.
            while (!control.isCancelled())
                std::this_thread::sleep_for(1ms);
            sawCancel = true;
            // Keeps the job running after it noticed the cancel, the stretch in which the window
            // must stay visible with its button disabled.
            gate.wait();
            return GeneratedFrames::cancellation();
        };
        Seen seen;
        const auto result = runAndLook(job, gate, 10, seen, way.act);
        EXPECT_TRUE(sawCancel);
        EXPECT_TRUE(seen.visible);
        EXPECT_EQ(seen.message, QStringLiteral("正在取消并清理，请稍候…"));
        EXPECT_FALSE(seen.cancelEnabled);
        EXPECT_TRUE(result->cancelled);
        EXPECT_TRUE(result->frames.empty());
    }
}

TEST(FrameJob, WindowShowsWhatTheJobReports)
{
    const struct {
        const char* name;
        int total;
        std::function<void(GenerationControl&)> report;
        QString message;
        int maximum;
        int value;
    } cases[] = {
        {"nothing known", 0, [](GenerationControl&) {}, QStringLiteral("正在处理第0／0帧；完成前不会更改工程。"), 0, 0},
        {"caller's total", 12, [](GenerationControl& c) { c.setProgress(5); },
         QStringLiteral("正在处理第5／12帧；完成前不会更改工程。"), 12, 5},
        {"job's own total", 12,
         [](GenerationControl& c) {
             c.setTotal(50);
             c.setProgress(20);
         },
         QStringLiteral("正在处理第20／50帧；完成前不会更改工程。"), 50, 20},
        {"listing frames", 0,
         [](GenerationControl& c) {
             c.scanning.exchange(true);
             c.scanned.exchange(7);
         },
         QStringLiteral("正在读取原视频帧清单，已扫描7帧；可随时取消。"), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        const FrameJob job = [&](GenerationControl& control) {
            // Reports before waiting, so the values are in place when the window is read. In the
            // third case the job replaces the caller's 12 with 50, and the bar must read 20 of 50.
            c.report(control);
            gate.wait();
            return GeneratedFrames{};
        };
        Seen seen;
        const auto result = runAndLook(job, gate, c.total, seen);
        EXPECT_TRUE(seen.visible);
        EXPECT_EQ(seen.title, QStringLiteral("生成效果"));
        EXPECT_EQ(seen.message, c.message);
        EXPECT_EQ(seen.minimum, 0);
        EXPECT_EQ(seen.maximum, c.maximum);
        EXPECT_EQ(seen.value, c.value);
        EXPECT_TRUE(seen.cancelEnabled);
        EXPECT_FALSE(result->cancelled);
    }
}

TEST(FrameJob, EffectJobWorksOnItsOwnCopyOfTheProject)
{
    ProjectDocument live = test::documentWith({test::line(1, 1, 4)});
    EffectRequest request;
    request.direction = EffectWholeScreen;
    request.palette = {Color{1, 2, 3, 255, 0}};
    request.frameCount = 3;
    const FrameJob job = makeEffectFrameJob(live, request);
    // The session's project changes before the job runs (peer edit, undo).
    live.editableGraphs().clear();
    // A job that still looked at live would find no lamps now; three frames with four colours show
    // that it kept its own copy.
    const std::shared_ptr<GeneratedFrames> result = runFrameJob(nullptr, QStringLiteral("生成效果"), 3, job);
    ASSERT_TRUE(result->succeeded()) << result->error.toStdString();
    ASSERT_EQ(result->frames.size(), 3u);
    EXPECT_EQ(result->frames[2].payload.colors()->size(), 4u);
}

} // namespace
} // namespace orvane
