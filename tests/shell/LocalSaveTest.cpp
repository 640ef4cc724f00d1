/*
 * Exercises saving a project to a local .vdx file behind a modal progress dialog, and the wait for
 * an edit that is still being applied. The calls under test block while they run an event loop, so
 * each test arms its timers first; those timers then read the labels, make a late edit or let a
 * held worker go. A frame source that blocks in its read gives the tests a known point in the
 * middle of a save. Where file content matters, the bytes are compared with a save made without
 * the feature under test.
 */
#include "model/InterfaceLanguage.h"
#include "model/LampCopy.h"
#include "model/ProjectSession.h"
#include "storage/LocalSave.h"
#include "storage/SaveProgress.h"
#include "storage/VdxRepository.h"
#include "support/TestDocuments.h"
#include "support/TestFiles.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <chrono>
#include <thread>

namespace orvane {
namespace {

// The percentage stops at 99 however much is reported as written, and falls no lower than 0. A
// total of zero or less gives no percentage at all, only the stage's text and the busy bar.
TEST(LocalSave, ProgressDisplay)
{
    QProgressBar bar;
    QLabel label;
    struct Case {
        std::int64_t done;
        std::int64_t total;
        int value; // -1: busy indicator
        QString text;
    };
    const QString writing = projectSaveStageText(ProjectSaveStage::Writing);
    // The text divides by 1,048,576 and keeps one decimal: 1,572,864 of 3,145,728 bytes is 1.5 of
    // 3.0 MiB and 50 percent. Ten bytes round to 0.0. Minus five rounds to zero as well but keeps
    // its sign, hence "-0.0".
    const Case cases[] = {
        {1'572'864, 3'145'728, 50, writing + " · 1.5 / 3.0 MiB"},
        {10, 10, 99, writing + " · 0.0 / 0.0 MiB"},
        {20, 10, 99, writing + " · 0.0 / 0.0 MiB"},
        {-5, 10, 0, writing + " · -0.0 / 0.0 MiB"},
        {5, 0, -1, writing},
        {5, -3, -1, writing},
    };
    for (const Case& c : cases) {
        showSaveProgress(&bar, &label, writing, c.done, c.total);
        // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator, so there is
        // no value worth checking in this case.
        if (c.value < 0) {
            EXPECT_EQ(bar.maximum(), 0);
        } else {
            EXPECT_EQ(bar.maximum(), 100);
            EXPECT_EQ(bar.value(), c.value) << c.done << "/" << c.total;
        }
        EXPECT_EQ(label.text(), c.text);
    }
    EXPECT_EQ(projectSaveStageText(ProjectSaveStage::Done), projectSaveStageText(ProjectSaveStage::Confirming));
    // A number outside the known stages must give an empty text rather than the text of some other
    // stage.
    EXPECT_TRUE(projectSaveStageText(static_cast<ProjectSaveStage>(9)).isEmpty());
}

// Waiting for an edit still being applied says so in the interface's language, in the waiting
// window's own label or in a small window of its own, while the event loop runs; then the edit is
// in the document.
TEST(LocalSave, WaitingForTheEditBeforeSaysSoInTheInterfacesLanguage)
{
    struct Case {
        bool english;
        bool ownLabel;
        QString text;
    };
    const Case cases[] = {
        {false, false, QStringLiteral("正在应用上一步编辑…")},
        {true, false, QStringLiteral("Applying the previous edit…")},
        {false, true, QStringLiteral("正在应用上一步编辑…")},
        {true, true, QStringLiteral("Applying the previous edit…")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString() + (c.ownLabel ? " in the caller's label" : " in a window of its own"));
        // The language is a setting shared by the whole process, so it has to be chosen before the
        // wait builds its text, and it is put back after the loop.
        setEnglishUi(c.english);
        ProjectSession session;
        // Shared because the edit and the ten-second timer below each hold a copy; that timer can
        // still be pending when this round of the loop has ended.
        const auto release = std::make_shared<std::atomic<bool>>(false);
        session.editDocumentInBackground(
            QStringLiteral("held"),
            [release](ProjectDocument& doc) -> std::optional<std::string> {
                // Holds the edit until the flag is set, but gives up after 20,000 sleeps of at
                // least 1 ms, so a wait that never shows its text cannot hang the run.
                for (int i = 0; i < 20'000 && !release->load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                doc.editableGraphs().push_back(test::line(1, 1, 5));
                return std::nullopt;
            },
            {});
        QLabel label;
        QProgressBar bar;
        QStringList seen;
        QTimer poll;
        // Ticks only while the wait runs an event loop. Three sightings of a text, 5 ms apart at
        // the soonest, show that the loop kept turning, and then the edit is let go.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QString shown = label.text();
            // The caller's label is not passed on in this case and stays empty, so a text can only
            // come from the label inside the modal window. Before that window is up there is
            // nothing to record.
            if (!c.ownLabel)
                if (const QWidget* modal = QApplication::activeModalWidget())
                    if (const auto* own = modal->findChild<QLabel*>(QStringLiteral("pendingEditMessage")))
                        shown = own->text();
            if (!shown.isEmpty())
                seen << shown;
            if (seen.size() >= 3)
                release->store(true);
        });
        poll.start(5);
        // Comes before the edit's own limit of about 20 seconds: if no text ever appears, the wait
        // ends here and the count below fails.
        QTimer::singleShot(10'000, [release] { release->store(true); });
        if (c.ownLabel)
            awaitPendingEdits(session, nullptr, &label, &bar);
        else
            awaitPendingEdits(session, nullptr);
        poll.stop();
        release->store(true);
        EXPECT_GE(seen.size(), 3);
        // value(0) gives an empty string for an empty list, so a run without sightings fails here
        // instead of reading out of range.
        EXPECT_EQ(seen.value(0), c.text);
        if (c.ownLabel) {
            EXPECT_EQ(bar.maximum(), 0) << "busy";
        }
        EXPECT_FALSE(session.backgroundEditPending());
        // The five lamps were added by the held edit, so the wait returned only after that edit
        // had reached the document.
        EXPECT_EQ(session.document().graphPointCount(), 5u);
    }
    // Later tests in this process expect the Chinese texts.
    setEnglishUi(false);
}

// Serves one frame of fixed colours, but only once `open` is set (at most ten seconds later).
class GateSource final : public FrameSource {
public:
    // The one list is built up front and shared, so each read returns the same colours whatever
    // frame index is asked for.
    explicit GateSource(std::size_t lamps) : colors_(std::make_shared<const ColorList>(lamps)) {}
    // Blocks the thread that calls it. The tests open the gate from a timer on the main thread, so
    // the read has to happen on another thread, otherwise it only ends at the time limit.
    SharedColors read(std::uint64_t) const override
    {
        // Set before the loop so that a poll on the main thread can tell that the reader has
        // arrived. It is not cleared again.
        waiting = true;
        for (int i = 0; i < 10'000 && !open.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return colors_;
    }
    void visitStorage(const StorageVisitor&) const override {}
    void visitResident(const StorageVisitor&) const override {}

    // Mutable because read() is const, and atomic because the saving thread sets it while the main
    // thread polls it.
    mutable std::atomic<bool> waiting{false};
    std::atomic<bool> open{false};

private:
    SharedColors colors_;
};

// Three saves in one session: one refused for its suffix, one adopted, and one that writes its
// file but is not adopted because the project changed meanwhile.
TEST(LocalSave, SavesOnAWorkerAndAdoptsOnlyAnUnchangedProject)
{
    QTemporaryDir dir;
    ProjectSession session;
    ASSERT_TRUE(session.editDocument("lamps", [](ProjectDocument& doc) -> std::optional<std::string> {
        doc.editableGraphs().push_back(test::line(1, 1, 5));
        return std::nullopt;
    }));
    QString error;
    EXPECT_FALSE(saveLocalProjectWithProgress(session, dir.filePath("p.json"), nullptr, &error));
    EXPECT_EQ(error, "Orvane 工程必须保存为 .vdx 文件。");

    // Escape and closing do nothing while the save runs; the save ends by itself.
    QTimer::singleShot(0, [] {
        if (QWidget* dialog = QApplication::activeModalWidget())
            dialog->close();
    });
    // The suffix is matched without regard to case, and the name is kept as typed: the session's
    // path below still ends in .VDX.
    EXPECT_TRUE(saveLocalProjectWithProgress(session, dir.filePath("p.VDX"), nullptr, &error))
        << error.toStdString();
    EXPECT_FALSE(session.isModified());
    EXPECT_EQ(session.projectPath(), dir.filePath("p.VDX"));

    // An edit that reaches the session while the job runs: the job holds in its first frame read
    // until the edit is made, so the order is certain.
    auto gate = std::make_shared<GateSource>(5);
    // The frame refers to the gate instead of holding colours, so the save cannot write it without
    // calling read() and stopping there.
    ASSERT_TRUE(session.editDocument("frames", [&](ProjectDocument& doc) -> std::optional<std::string> {
        TimelineEffect effect;
        effect.id = 1;
        effect.frames.push_back(AnimationFrame{1, 40, FramePayload::fromSource(gate, 0, 5)});
        doc.effects.push_back(effect);
        return std::nullopt;
    }));
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Waits until the save is inside the read, and the second half keeps the edit from being
        // made twice.
        if (gate->waiting.load() && !gate->open.load()) {
            ASSERT_TRUE(session.editDocument("late", [](ProjectDocument& doc) -> std::optional<std::string> {
                doc.width += 1;
                return std::nullopt;
            }));
            // Opened only after the edit is in. The other way round the save could finish first
            // and be adopted, and the test would no longer show the conflict.
            gate->open = true;
        }
    });
    poll.start(1);
    // False although the file is complete: the result says whether the session adopted the save,
    // and the session keeps its earlier path and stays modified.
    EXPECT_FALSE(saveLocalProjectWithProgress(session, dir.filePath("late.vdx"), nullptr, &error));
    poll.stop();
    EXPECT_TRUE(gate->open.load());
    EXPECT_EQ(error, "工程快照已保存，但当前工程有新修改，请再次保存。");
    EXPECT_TRUE(session.isModified());
    EXPECT_EQ(session.projectPath(), dir.filePath("p.VDX"));
    EXPECT_TRUE(QFile::exists(dir.filePath("late.vdx"))) << "the file holds the snapshot";
}

TEST(LocalSave, TheDialogCountsTheBytesItWrites)
{
    // A frame of 100,000 lamps laid out, and the second one held at its read: the dialog then
    // shows the bytes written of those to write, in MiB.
    constexpr std::size_t kLamps = 100'000;
    QTemporaryDir dir;
    ProjectSession session;
    auto gate = std::make_shared<GateSource>(kLamps);
    ASSERT_TRUE(session.editDocument("frames", [&](ProjectDocument& doc) -> std::optional<std::string> {
        doc.editableGraphs().push_back(test::line(1, 1, static_cast<int>(kLamps)));
        TimelineEffect effect;
        effect.id = 1;
        // These colours are in memory and can be written without waiting, so the count has already
        // moved when the save stops at the second frame.
        effect.frames.push_back(AnimationFrame{1, 40, FramePayload::fromColors(test::rampColors(kLamps))});
        effect.frames.push_back(AnimationFrame{2, 40, FramePayload::fromSource(gate, 0, kLamps)});
        doc.effects.push_back(effect);
        return std::nullopt;
    }));
    QString shown;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!gate->waiting.load() || gate->open.load())
            return;
        // The worker's report reaches the dialog through the event queue, and this tick may run
        // ahead of it. Without this call the label could still show an older figure.
        QCoreApplication::processEvents(); // the report sent before the read
        if (QWidget* dialog = QApplication::activeModalWidget())
            if (const auto* message = dialog->findChild<QLabel*>(QStringLiteral("localSaveMessage")))
                shown = message->text();
        // Only after the text has been read, because the figures move on as soon as the frame is
        // released.
        gate->open = true;
    });
    poll.start(1);
    QString error;
    EXPECT_TRUE(saveLocalProjectWithProgress(session, dir.filePath("p.vdx"), nullptr, &error)) << error.toStdString();
    poll.stop();
    // The first frame's bytes written; still to come the second's and the design's.
    const QRegularExpressionMatch figures =
        QRegularExpression(QStringLiteral("^(.+) · (\\d+\\.\\d) / (\\d+\\.\\d) MiB$")).match(shown);
    ASSERT_TRUE(figures.hasMatch()) << shown.toStdString();
    EXPECT_EQ(figures.captured(1), projectSaveStageText(ProjectSaveStage::Writing));
    // Rounded to 0.4 means 0.35 to 0.45 MiB, about 3.7 to 4.7 bytes for each of the 100,000 lamps:
    // one frame and not two. The total has to exceed twice that, since the design is counted too.
    EXPECT_EQ(figures.captured(2), QStringLiteral("0.4"));
    EXPECT_GT(figures.captured(3).toDouble(), 0.8);
}

TEST(LocalSave, ASaveAfterDeletingLampsCopiesTheBlocksPreparedSinceAndUndoGivesTheFramesBack)
{
    // The window's preparation follows the session: a deletion in a reopened project starts it,
    // undo and redo restart it. Every save is the file a save without it writes.
    QTemporaryDir dir;
    ProjectDocument original;
    original.editableGraphs().push_back(test::line(1, 1, 100'000));
    original.effects.push_back(test::heldEffect(1, 1, 30, 100'000));
    ASSERT_TRUE(saveProjectFile(dir.filePath("base.vdx"), original, {}).ok);
    // Reading the project back gives frames that refer to the stored file, and both reference
    // saves and the session below start from this same document.
    ProjectLoadResult loaded = loadProjectFile(dir.filePath("base.vdx"));
    ASSERT_TRUE(loaded.document) << loaded.error.toStdString();
    ProjectDocument deleted = *loaded.document;
    deleteLamps(test::lampIds(100, 2000), deleted);
    // Saved directly, with no preparation involved. These bytes are what the prepared save has to
    // reproduce exactly.
    ASSERT_TRUE(saveProjectFile(dir.filePath("deleted-plain.vdx"), deleted, {}).ok);
    const QByteArray deletedBytes = test::readAll(dir.filePath("deleted-plain.vdx"));
    ASSERT_TRUE(saveProjectFile(dir.filePath("undone-plain.vdx"), *loaded.document, {}).ok);
    const QByteArray undoneBytes = test::readAll(dir.filePath("undone-plain.vdx"));

    ProjectSession session;
    SaveBlockPreparation preparation(VdxRepository{});
    // Connected before the first edit so that the preparation hears of both the opening and the
    // deletion.
    preparation.follow(session);
    ASSERT_TRUE(session.editDocument("open", [&](ProjectDocument& doc) -> std::optional<std::string> {
        doc = *loaded.document;
        return std::nullopt;
    }));
    ASSERT_TRUE(session.editDocument("delete", [](ProjectDocument& doc) -> std::optional<std::string> {
        deleteLamps(test::lampIds(100, 2000), doc);
        return std::nullopt;
    }));
    // The preparation works in the background; counting its blocks before it is idle would give a
    // number that depends on timing.
    ASSERT_TRUE(preparation.waitUntilIdle(std::chrono::minutes(1)));
    // 30 × 392 KB is 11,760 KB, about 11.5 MiB, which fills one block of 8 MiB and part of a
    // second.
    EXPECT_EQ(preparation.preparedBlocks(), 2u) << "30 frames of 392 KB in blocks of 8 MiB";
    QString error;
    ASSERT_TRUE(saveLocalProjectWithProgress(session, dir.filePath("deleted.vdx"), nullptr, &error)) << error.toStdString();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files in full on a mismatch.
    EXPECT_TRUE(test::readAll(dir.filePath("deleted.vdx")) == deletedBytes);

    ASSERT_TRUE(session.undo());
    ASSERT_TRUE(preparation.waitUntilIdle(std::chrono::minutes(1)));
    EXPECT_EQ(preparation.preparedBlocks(), 0u) << "nothing of the deletion is kept";
    ASSERT_TRUE(saveLocalProjectWithProgress(session, dir.filePath("undone.vdx"), nullptr, &error)) << error.toStdString();
    EXPECT_TRUE(test::readAll(dir.filePath("undone.vdx")) == undoneBytes);
    // Index 29 is the last of the 30 frames, so the undo is checked at the far end of the data and
    // against the colours from before any file was written.
    EXPECT_EQ(*session.document().effects[0].frames[29].payload.colors(), *original.effects[0].frames[29].payload.colors());

    // Saved while the preparation of the redone deletion runs.
    ASSERT_TRUE(session.redo());
    // There is no waitUntilIdle before this save. However many blocks happen to be ready, the file
    // must come out the same.
    ASSERT_TRUE(saveLocalProjectWithProgress(session, dir.filePath("redone.vdx"), nullptr, &error)) << error.toStdString();
    EXPECT_TRUE(test::readAll(dir.filePath("redone.vdx")) == deletedBytes);
}

} // namespace
} // namespace orvane
