/*
 * Checks the status text given for a captured effect and the boxes that come up before an export
 * that would use stale captures. Both tests start from capturedProject(), where the captures match
 * their sources, apply the change of one table row and compare the outcome, with texts in Chinese
 * and English. Rows that combine several changes fix which problem is reported when more than one
 * is present.
 */
#include "animation/CaptureStatus.h"

#include "animation/AnimationCanvasMapping.h"
#include "model/AnimationModel.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <functional>
#include <string>

namespace orvane {
namespace {

using test::line;

// The revision is what a capture is later compared with; the id doubles as the name because the
// tests look compositions up by id.
AnimationComposition composition(const std::string& id, std::uint64_t revision)
{
    AnimationComposition made;
    made.id = id;
    made.name = id;
    made.revision = revision;
    return made;
}

// Lamps on one line, two compositions, effects captured from each (current at first) and one
// effect that was not captured.
ProjectDocument capturedProject()
{
    ProjectDocument document = test::documentWith({line(1, 1, 4), line(2, 10, 2, 0.0, 3.0)});
    document.editableAnimationAuthoring().compositions = {composition("c1", 3), composition("c2", 1)};
    // Built from the finished lamp layout, so the captures below count as current until a lamp or
    // the sampling bounds change.
    const std::string signature = buildAnimationCanvasMapping(document).signature;
    const auto captured = [&](const std::string& name, const std::string& id, std::uint64_t revision) {
        TimelineEffect effect = test::heldEffect(0, 1, 1, 6);
        effect.name = name;
        effect.animationSource = AnimationCaptureSource{id, signature, revision, 0, 1'000'000, 25, false};
        return effect;
    };
    TimelineEffect plain = test::heldEffect(0, 1, 1, 6);
    plain.name = "plain";
    // The tables pick effects by position: 0 comes from c1, 1 from c2, and 2 has no source.
    // Reordering this list would silently change what the rows test.
    document.effects = {captured("雪花", "c1", 3), captured("Waves", "c2", 1), plain};
    return document;
}

using Change = std::function<void(ProjectDocument&)>;

void moveALamp(ProjectDocument& d) { d.editableGraph(0).points.editable(1).x += 0.5; }
void breakTheMapping(ProjectDocument& d)
{
    // An enabled sampling area of zero width makes the mapping fail, which is a different outcome
    // from a mapping that works but has another signature.
    d.samplingProfile.enabled = true;
    d.samplingProfile.width = 0.0;
}
// The first effect was captured at revision 3, so 4 makes its source newer than the capture.
void reviseFirst(ProjectDocument& d) { d.editableAnimationAuthoring().compositions[0].revision = 4; }
// c2 is last in the list, so this orphans effect 1 and leaves effect 0 alone.
void deleteSecond(ProjectDocument& d) { d.editableAnimationAuthoring().compositions.pop_back(); }
// Dereferences the capture source, so it works on a captured effect and not on the plain one at
// index 2.
void editFirstByHand(ProjectDocument& d) { d.effects[0].animationSource->manuallyEdited = true; }

// The rows pile up changes to prove the order of precedence: deleted source, failed mapping,
// changed layout, revised composition, manual edit, current. For example, "lamps moved" also
// revises the composition, yet the layout text must win.
TEST(CaptureStatus, FirstMatchingRowGivesTheText)
{
    const struct {
        const char* what;
        Change change;
        std::size_t effect;
        const char* chinese;
        const char* english;
    } cases[] = {
        {"not captured", [](ProjectDocument&) {}, 2, "", ""},
        {"current", [](ProjectDocument&) {}, 0, "采集结果与来源一致", "Capture matches source"},
        {"edited by hand", editFirstByHand, 0, "已手工编辑", "Manually edited"},
        {"composition revised",
         [](ProjectDocument& d) { reviseFirst(d); editFirstByHand(d); }, 0,
         "来源已修改 · 需重新采集", "Source changed - recapture required"},
        {"lamps moved",
         [](ProjectDocument& d) { moveALamp(d); reviseFirst(d); }, 0,
         "灯位或边界已修改 · 需重新采集", "Layout or bounds changed - recapture required"},
        {"mapping fails",
         [](ProjectDocument& d) { breakTheMapping(d); reviseFirst(d); }, 0,
         "映射无效 · 需重新采集", "Invalid mapping - recapture required"},
        {"composition deleted",
         [](ProjectDocument& d) { deleteSecond(d); moveALamp(d); breakTheMapping(d); }, 1,
         "来源已删除", "Source deleted"},
        {"no animation material", [](ProjectDocument& d) { d.animationAuthoring.reset(); }, 0, "来源已删除",
         "Source deleted"},
    };
    for (const auto& c : cases) {
        ProjectDocument document = capturedProject();
        c.change(document);
        // Taken after the change has run, so the reference points into the document as it is
        // described.
        const TimelineEffect& effect = document.effects[c.effect];
        EXPECT_EQ(describeCaptureStatus(document, effect, false), QString::fromUtf8(c.chinese)) << c.what;
        EXPECT_EQ(describeCaptureStatus(document, effect, true), QString::fromUtf8(c.english)) << c.what;
    }
}

// Records each box as "warning: text" or "ask: text" and answers questions with `yes`.
struct PromptLog {
    bool yes = false;
    QStringList shown;

    // The callbacks hold a pointer to this log, so it must outlive the returned prompts and must
    // not be moved while they are in use.
    StaleCapturePrompts prompts()
    {
        return {[this](const QString& title, const QString& text) {
                    EXPECT_EQ(title, QStringLiteral("Orvane"));
                    shown.push_back(QStringLiteral("warning: ") + text);
                },
                [this](const QString& title, const QString& text) {
                    EXPECT_EQ(title, QStringLiteral("Orvane"));
                    shown.push_back(QStringLiteral("ask: ") + text);
                    return yes;
                }};
    }
};

// An index of -1 examines all effects, and a valid index just that one. A layout or mapping
// problem refuses the export with a warning, even in rows whose `yes` is true; a changed or
// deleted source asks, and the answer decides.
TEST(CaptureStatus, ExportConfirmation)
{
    const QString movedZh = QStringLiteral("warning: 灯位或采样边界已改变，请重新采集对应效果后输出。");
    const QString movedEn = QStringLiteral(
        "warning: Light positions or sampling bounds changed. Recapture the affected effect before exporting.");
    const QString askZh = QStringLiteral(
        "ask: 以下效果的动画来源已修改或删除，现有结果尚未重新采集。是否使用保留的旧结果输出？\n\n雪花\nWaves");
    const QString askEn = QStringLiteral("ask: These effects have changed or missing animation sources and have not "
                                         "been recaptured. Export the retained old results?\n\n雪花\nWaves");
    // One effect has a revised source and the other a deleted one, so the question has to name
    // both, in effect order.
    const auto staleFirstAndLost = [](ProjectDocument& d) { reviseFirst(d); deleteSecond(d); };
    const struct {
        const char* what;
        Change change;
        int effectIndex;
        bool english;
        bool yes;
        bool expected;
        QStringList shown;
    } cases[] = {
        {"all current", [](ProjectDocument&) {}, -1, false, false, true, {}},
        {"edited by hand does not count", editFirstByHand, -1, false, false, true, {}},
        {"lamps moved", moveALamp, -1, false, true, false, {movedZh}},
        {"lamps moved, English", moveALamp, -1, true, true, false, {movedEn}},
        {"sources changed, Yes", staleFirstAndLost, -1, false, true, true, {askZh}},
        {"sources changed, Cancel", staleFirstAndLost, -1, false, false, false, {askZh}},
        {"sources changed, English", staleFirstAndLost, -1, true, true, true, {askEn}},
        {"a later stale layout blocks an earlier stale source",
         [](ProjectDocument& d) {
             // Effect 0 alone would lead to a question. The stale layout of effect 1 must be found
             // before anything is asked, so the one box shown is the warning.
             reviseFirst(d);
             d.effects[1].animationSource->mappingSignature = std::string(64, '0');
         },
         -1, false, true, false, {movedZh}},
        {"only the chosen effect", reviseFirst, 1, false, false, true, {}},
        {"the chosen effect is stale", reviseFirst, 0, false, true, true,
         {QStringLiteral("ask: 以下效果的动画来源已修改或删除，现有结果尚未重新采集。是否使用保留的旧结果输出？\n\n雪花")}},
        {"an effect index past the end", moveALamp, 9, false, false, true, {}},
        {"mapping fails", breakTheMapping, -1, true, true, false, {QStringLiteral("warning: Invalid animation canvas mapping.")}},
        {"no capture needs the mapping", breakTheMapping, 2, false, false, true, {}},
    };
    for (const auto& c : cases) {
        ProjectDocument document = capturedProject();
        c.change(document);
        PromptLog log;
        log.yes = c.yes;
        EXPECT_EQ(confirmExportWithStaleCaptures(document, c.effectIndex, c.english, log.prompts()), c.expected)
            << c.what;
        // Comparing the whole list also catches extra boxes; an empty list means the export went
        // ahead without any box.
        EXPECT_EQ(log.shown, c.shown) << c.what;
    }
}

} // namespace
} // namespace orvane
