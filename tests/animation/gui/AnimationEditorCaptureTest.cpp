// The capture command: settings, the frame job and the commit into a project effect.

#include "../AnimationTestMaterial.h"
#include "EditorFixture.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QToolButton>

namespace orvane::test {
namespace {

// Fixture that makes captures observable and lets them run unattended. Its frame job hook notes
// title and frame count, then passes the work on to the real runner, so jobs shows whether a
// capture got that far. Dialogs are accepted with their preset values unless a test installs
// another dialogAnswer.
class EditorCapture : public EditorFixture {
protected:
    EditorCapture()
    {
        environment.runFrameJob = [this](QWidget* parent, const QString& title, int total, const FrameJob& job) {
            // Noted before the job runs, so a job that fails would be counted as well.
            jobs.push_back({title, total});
            return orvane::runFrameJob(parent, title, total, job);
        };
        prompter.dialogAnswer = [](QDialog&) { return int(QDialog::Accepted); };
    }

    // Lamps and "c1": a red solid over the whole canvas.
    void loadComposition(std::int64_t durationUs)
    {
        // Durations are in microseconds and the composition runs at 25 frames per second:
        // 10'000'000 gives 250 frames, 400'000 gives 10.
        ProjectDocument document = wideCanvasDocument();
        AnimationComposition composition =
            compositionOf("c1", {fullLayer("red", AnimationLayerKind::Solid, 0xff0000ffu)}, durationUs, 25);
        composition.name = "动画 1";
        document.editableAnimationAuthoring().compositions = {composition};
        load(document);
    }

    struct Job {
        QString title;
        int total = 0;
    };
    std::vector<Job> jobs;
};

TEST_F(EditorCapture, TheWholeCompositionBecomesANewEffect)
{
    loadComposition(10'000'000);
    // The spy records only what is emitted after it is attached, so it has to precede the click.
    // The whole capture finishes inside click(), which is why the results can be read straight
    // afterwards.
    QSignalSpy committed(&editor(), &AnimationEditorWidget::captureCommitted);
    find<QToolButton>("AnimationCaptureToComposite")->click();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].title, QStringLiteral("采集完整视"));
    EXPECT_EQ(jobs[0].total, 250);
    ASSERT_EQ(session.document().effects.size(), 1u) << editor().message().toStdString();
    const TimelineEffect& effect = session.document().effects[0];
    EXPECT_EQ(effect.name, "动画 1");
    EXPECT_EQ(effect.frames.size(), 250u);
    ASSERT_TRUE(effect.animationSource);
    EXPECT_EQ(effect.animationSource->endUs, 10'000'000);
    ASSERT_EQ(committed.size(), 1);
    EXPECT_EQ(committed[0][0].value<quint64>(), effect.id);
    EXPECT_EQ(editor().message(), QStringLiteral("采集完成。"));
    EXPECT_EQ(find<QLabel>("AnimationSummaryLine")->text(), QStringLiteral("动画 1 · 采集结果与来源一致"));
    EXPECT_TRUE(prompter.messages.empty());

    // An edit that renders differently stales it.
    editor().selectLayer(QStringLiteral("red"));
    // The edit alone must refresh the summary line; no further click or capture is involved.
    editor().setLayerProperty(0, 5);
    EXPECT_EQ(find<QLabel>("AnimationSummaryLine")->text(), QStringLiteral("动画 1 · 来源已修改 · 需重新采集"));
}

TEST_F(EditorCapture, ReplacingAManuallyEditedResultAsksFirst)
{
    loadComposition(400'000);
    std::vector<QString> targets;
    prompter.dialogAnswer = [&](QDialog& dialog) {
        auto* target = dialog.findChild<QComboBox*>(QStringLiteral("AnimationCaptureTarget"));
        // Cleared on each dialog, so targets holds only the latest list of choices.
        targets.clear();
        for (int i = 0; i < target->count(); ++i)
            targets.push_back(target->itemText(i));
        // With no effect yet, the only entry creates one. Once an effect exists, entry 1 is
        // preselected, so plain acceptance replaces it.
        EXPECT_EQ(target->currentIndex(), target->count() > 1 ? 1 : 0);
        return int(QDialog::Accepted);
    };
    find<QToolButton>("AnimationCaptureToComposite")->click();
    ASSERT_EQ(session.document().effects.size(), 1u);
    EXPECT_EQ(targets, std::vector<QString>{QStringLiteral("新增综合效果")});
    // Sets the flag directly in the document, which is enough to make the next replacement ask
    // first.
    ASSERT_TRUE(session.editDocument(QStringLiteral("edit by hand"), [](ProjectDocument& document) -> std::optional<std::string> {
        document.effects[0].animationSource->manuallyEdited = true;
        return std::nullopt;
    }, nullptr, false));

    // The answer is queued before the click because the question comes up during it. No must end
    // the capture after the dialog but before the frame job, so the job count stays at 1.
    prompter.answers.push_back(PromptButton::No);
    find<QToolButton>("AnimationCaptureToComposite")->click();
    EXPECT_EQ(targets, (std::vector<QString>{QStringLiteral("新增综合效果"), QStringLiteral("替换：动画 1")}));
    EXPECT_EQ(jobs.size(), 1u); // no second job
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(prompter.messages[0].text, QStringLiteral("此结果包含手工修改。采集成功后将替换这些帧，是否继续？"));

    prompter.answers.push_back(PromptButton::Yes);
    find<QToolButton>("AnimationCaptureToComposite")->click();
    EXPECT_EQ(jobs.size(), 2u);
    // Still one effect: the result was replaced, not added, and the fresh capture drops the manual
    // mark.
    ASSERT_EQ(session.document().effects.size(), 1u);
    EXPECT_FALSE(session.document().effects[0].animationSource->manuallyEdited);
}

TEST_F(EditorCapture, RefusalsAreReportedAndChangeNothing)
{
    struct Case {
        const char* name;
        std::function<int(QDialog&)> answer;
        QString message;
        bool box;
    };
    const std::vector<Case> cases = {
        {"cancelled", [](QDialog&) { return int(QDialog::Rejected); }, QString(), false},
        {"empty range",
         [](QDialog& dialog) {
             // Equal start and end leave an empty range, although both lie within the 0.4 second
             // composition.
             dialog.findChild<QDoubleSpinBox*>(QStringLiteral("AnimationCaptureStart"))->setValue(0.2);
             dialog.findChild<QDoubleSpinBox*>(QStringLiteral("AnimationCaptureEnd"))->setValue(0.2);
             return int(QDialog::Accepted);
         },
         QStringLiteral("采集范围或名称无效。"), true},
        {"blank name",
         [](QDialog& dialog) {
             // A name of blanks only counts as missing.
             dialog.findChild<QLineEdit*>(QStringLiteral("AnimationCaptureName"))->setText(QStringLiteral("  "));
             return int(QDialog::Accepted);
         },
         QStringLiteral("采集范围或名称无效。"), true},
    };
    loadComposition(400'000);
    for (const Case& c : cases) {
        prompter.messages.clear();
        // Two cases expect the same text, so a leftover message from one could hide a missing
        // report in the next.
        editor().findChild<QLabel*>(QStringLiteral("AnimationMessageLine"))->clear();
        prompter.dialogAnswer = c.answer;
        find<QToolButton>("AnimationCaptureToComposite")->click();
        EXPECT_EQ(editor().message(), c.message) << c.name;
        ASSERT_EQ(prompter.messages.size(), c.box ? 1u : 0u) << c.name;
        if (c.box) {
            EXPECT_EQ(prompter.messages[0].title, QStringLiteral("采集未完成"));
        }
        EXPECT_TRUE(jobs.empty()) << c.name;
        EXPECT_TRUE(session.document().effects.empty()) << c.name;
    }

    // Without lamps there is nothing to capture onto.
    ProjectDocument empty;
    // The blank-name answer is still installed here, yet the message expected below is about
    // routes and animation, so that check must win over the one on range and name.
    empty.editableAnimationAuthoring().compositions = {compositionOf("c1", {})};
    load(empty);
    editor().setEnglish(true);
    find<QToolButton>("AnimationCaptureToComposite")->click();
    EXPECT_EQ(editor().message(), QStringLiteral("Create valid light routes and an animation first."));
    // The last loop case left its own box in the list, so only the newest entry belongs to this
    // click.
    EXPECT_EQ(prompter.messages.back().title, QStringLiteral("Capture failed"));
}

} // namespace
} // namespace orvane::test
