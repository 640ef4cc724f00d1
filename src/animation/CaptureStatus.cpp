/*
 * Compares the mapping signature and composition revision that an effect carries from its capture
 * with the document as it is now. The result is either one status line for display or a verdict on
 * whether an export may go ahead. A changed mapping blocks the export, while a changed or deleted
 * source leads to a question that the user can accept. The prompts are passed in, which keeps the
 * decision apart from how it is shown.
 */
#include "animation/CaptureStatus.h"

#include "animation/AnimationCanvasMapping.h"
#include "model/AnimationModel.h"

#include <QStringList>

#include <exception>
#include <optional>
#include <string>

namespace orvane {

namespace {

QString pick(bool english, const char* englishText, const char* chineseText)
{
    return QString::fromUtf8(english ? englishText : chineseText);
}

const AnimationComposition* compositionOf(const ProjectDocument& document, const AnimationCaptureSource& source)
{
    // Null both for a document without animation data and for an unknown composition id.
    return document.animationAuthoring ? findAnimationComposition(*document.animationAuthoring, source.compositionId)
                                       : nullptr;
}

// The document's signature, built at most once however many effects ask for it.
class CurrentSignature {
public:
    explicit CurrentSignature(const ProjectDocument& document) : document_(document) {}
    // Throws what building the mapping throws.
    const std::string& get()
    {
        if (!signature_)
            signature_ = buildAnimationCanvasMapping(document_).signature;
        return *signature_;
    }

private:
    const ProjectDocument& document_;
    std::optional<std::string> signature_;
};

} // namespace

QString describeCaptureStatus(const ProjectDocument& document, const TimelineEffect& effect, bool english)
{
    // These two cases are settled before the signature matters, so the cost of building the
    // mapping is spared.
    if (!effect.animationSource || !compositionOf(document, *effect.animationSource))
        return describeCaptureStatus(document, effect, english, std::nullopt);
    std::optional<std::string> signature;
    // A failure leaves the signature empty, which the overload reports as an invalid mapping.
    try {
        signature = buildAnimationCanvasMapping(document).signature;
    } catch (const std::exception&) {
    }
    return describeCaptureStatus(document, effect, english, signature);
}

QString describeCaptureStatus(const ProjectDocument& document, const TimelineEffect& effect, bool english,
                              const std::optional<std::string>& signature)
{
    if (!effect.animationSource)
        return {};
    const AnimationCaptureSource& source = *effect.animationSource;
    const AnimationComposition* composition = compositionOf(document, source);
    if (!composition)
        return pick(english, "Source deleted", "来源已删除");
    // The first mismatch decides the text: with an equal signature but revision 7 against a
    // captured 6, the source counts as changed even if the effect was also edited by hand.
    if (!signature)
        return pick(english, "Invalid mapping - recapture required", "映射无效 · 需重新采集");
    if (*signature != source.mappingSignature)
        return pick(english, "Layout or bounds changed - recapture required", "灯位或边界已修改 · 需重新采集");
    if (composition->revision != source.revision)
        return pick(english, "Source changed - recapture required", "来源已修改 · 需重新采集");
    if (source.manuallyEdited)
        return pick(english, "Manually edited", "已手工编辑");
    return pick(english, "Capture matches source", "采集结果与来源一致");
}

StaleCaptureCheck checkStaleCaptures(const ProjectDocument& document, int effectIndex, bool english)
{
    CurrentSignature current(document);
    QStringList staleNames;
    for (std::size_t i = 0; i < document.effects.size(); ++i) {
        // A negative index takes in all effects; index 2 looks at the third alone.
        if (effectIndex >= 0 && i != static_cast<std::size_t>(effectIndex))
            continue;
        const TimelineEffect& effect = document.effects[i];
        if (!effect.animationSource)
            continue;
        const AnimationCaptureSource& source = *effect.animationSource;
        try {
            // The signature is first built here, at a captured effect, so a document without any
            // is never refused over a mapping that cannot be built. A mismatch ends the check at
            // once and discards the names gathered so far.
            if (source.mappingSignature != current.get())
                return {StaleCaptureCheck::Refuse,
                        pick(english, "Light positions or sampling bounds changed. Recapture the affected effect before exporting.",
                             "灯位或采样边界已改变，请重新采集对应效果后输出。")};
        } catch (const std::exception& error) {
            return {StaleCaptureCheck::Refuse, QString::fromUtf8(error.what())};
        }
        const AnimationComposition* composition = compositionOf(document, source);
        // Stale sources are only collected, so one question can name them all.
        if (!composition || composition->revision != source.revision)
            staleNames.push_back(QString::fromStdString(effect.name));
    }
    if (staleNames.isEmpty())
        return {};
    const QString question =
        pick(english,
             "These effects have changed or missing animation sources and have not been recaptured. Export the retained old results?",
             "以下效果的动画来源已修改或删除，现有结果尚未重新采集。是否使用保留的旧结果输出？");
    return {StaleCaptureCheck::Ask, question + QStringLiteral("\n\n") + staleNames.join(QLatin1Char('\n'))};
}

bool confirmExportWithStaleCaptures(const ProjectDocument& document, int effectIndex, bool english,
                                    const StaleCapturePrompts& prompts)
{
    const QString title = QString::fromUtf8(kStaleCaptureTitle);
    try {
        const StaleCaptureCheck check = checkStaleCaptures(document, effectIndex, english);
        switch (check.verdict) {
        case StaleCaptureCheck::Proceed:
            return true;
        case StaleCaptureCheck::Refuse:
            prompts.warning(title, check.text);
            return false;
        case StaleCaptureCheck::Ask:
            return prompts.askYesOrCancel(title, check.text);
        }
    } catch (const std::exception& error) {
        // A check that throws counts as a refusal: the user sees the error and the export does not
        // go ahead.
        prompts.warning(title, QString::fromUtf8(error.what()));
    }
    return false;
}

} // namespace orvane
