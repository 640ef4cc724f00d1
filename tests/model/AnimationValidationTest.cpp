/*
 * Feeds authoring data to the validator and compares what it returns: no value for valid data,
 * otherwise the message of the first rule found broken. One valid data set is built as a baseline,
 * and a table of small edits breaks or stretches a fresh copy of it. Since one message is returned
 * per run, the expected text also pins the order of the checks: counts, then assets, then
 * compositions and their layers.
 */
#include "model/AnimationValidation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace orvane {
namespace {

constexpr std::int64_t kSecond = 1'000'000;

// The waveform is filled only together with the audio flag, because an asset without audio must
// not carry one.
AnimationMediaAsset asset(const std::string& id, AnimationLayerKind kind, std::int64_t durationUs, bool audio)
{
    AnimationMediaAsset a;
    a.id = id;
    a.name = id + " file";
    a.path = "/media/" + id;
    a.kind = kind;
    a.width = 1920;
    a.height = 1080;
    a.durationUs = durationUs;
    a.hasAudio = audio;
    if (audio)
        a.waveform = {0.0, 0.5, 1.0};
    return a;
}

AnimationLayer layer(const std::string& id, AnimationLayerKind kind, const std::string& assetId = {})
{
    AnimationLayer l;
    l.id = id;
    l.name = id;
    l.kind = kind;
    l.assetId = assetId;
    l.durationUs = 8 * kSecond;
    return l;
}

// Valid data that touches every kind of record.
AnimationAuthoring baseline()
{
    AnimationAuthoring authoring;
    authoring.assets = {asset("video", AnimationLayerKind::Video, 10 * kSecond, true),
                        asset("image", AnimationLayerKind::Image, 0, false),
                        asset("audio", AnimationLayerKind::Audio, 10 * kSecond, true)};
    AnimationComposition composition;
    composition.id = "main";
    composition.name = "Main";
    AnimationLayer video = layer("v1", AnimationLayerKind::Video, "video");
    // Offset 2 s plus the layer's 8 s ends exactly at the medium's 10 s, so one microsecond more
    // breaks the trim rule.
    video.sourceOffsetUs = 2 * kSecond;
    // Layers and assets share one set of identities, so the layer ids differ from the asset ids.
    // The text layer names an asset that does not exist, which is allowed for its kind.
    composition.layers = {video, layer("i1", AnimationLayerKind::Image, "image"),
                          layer("a1", AnimationLayerKind::Audio, "audio"), layer("t1", AnimationLayerKind::Text, "nothing")};
    composition.layers.back().opacity.keys = {{0, 0.0, 0}, {kSecond, 1.0, 1}};
    authoring.compositions.push_back(composition);
    return authoring;
}

AnimationLayer& videoLayer(AnimationAuthoring& a) { return a.compositions[0].layers[0]; }

TEST(AnimationValidation, EmptyAndBaselineAreValid)
{
    EXPECT_EQ(validateAnimationAuthoring(AnimationAuthoring{}), std::nullopt);
    // The baseline has to pass by itself, or a message in the table below could come from the
    // baseline and not from the edit.
    EXPECT_EQ(validateAnimationAuthoring(baseline()), std::nullopt);
}

TEST(AnimationValidation, ReportsTheFirstBrokenRule)
{
    // Wins over faults in the records themselves: the assets added by resizing share one default
    // id, yet the count is reported.
    const std::string count = "Animation asset or composition count exceeds the limit.";
    const std::string badAsset = "Invalid animation media asset.";
    // An audio asset must have audio, a silent asset must have no waveform, and a waveform holds
    // at most 1024 values, none above 1.
    const std::string badAudio = "Invalid audio duration or waveform.";
    // Duration and FPS are limited together: an hour passes at 25 FPS, which is 90,000 frames, but
    // not at 120 FPS, which is 432,000.
    const std::string badComposition = "Invalid animation composition duration, FPS, identity or layer count.";
    const std::string badLayer = "Invalid animation layer.";
    const std::string badMedia = "Animation layer refers to missing or incompatible media.";
    const std::string badTrim = "Video/audio layer trim extends beyond its media duration.";
    // Covers the base value; the same width of 0.005 stored in a key is reported as a bad keyframe
    // instead.
    const std::string badProperty = "Invalid animated property.";
    const std::string badKey = "Invalid, duplicate or unordered animation keyframe.";

    struct Case {
        const char* what;
        std::function<void(AnimationAuthoring&)> change;
        std::optional<std::string> expected;
    };
    // Some limits are tested from both sides: 999 and 1000 microseconds, 1024 and 1025 waveform
    // values. The short compositions lose their layers so that just the duration is judged.
    const Case cases[] = {
        {"1025 assets", [](auto& a) { a.assets.resize(1025); }, count},
        {"129 compositions", [](auto& a) { a.compositions.resize(129); }, count},
        {"identity with a dot", [](auto& a) { a.assets[0].id = "a.b"; }, badAsset},
        {"identity of 129 bytes", [](auto& a) { a.assets[0].id = std::string(129, 'x'); }, badAsset},
        {"repeated asset identity", [](auto& a) { a.assets[1].id = "video"; }, badAsset},
        {"asset kind solid", [](auto& a) { a.assets[1].kind = AnimationLayerKind::Solid; }, badAsset},
        {"picture too large", [](auto& a) { a.assets[1].width = 4097; a.assets[1].height = 4096; }, badAsset},
        {"negative size", [](auto& a) { a.assets[1].sourceBytes = -1; }, badAsset},
        {"audio without audio", [](auto& a) { a.assets[2].hasAudio = false; a.assets[2].waveform.clear(); }, badAudio},
        {"silent video with waveform", [](auto& a) { a.assets[0].hasAudio = false; }, badAudio},
        {"waveform of 1025", [](auto& a) { a.assets[0].waveform.assign(1025, 0.5); }, badAudio},
        {"waveform of 1024", [](auto& a) { a.assets[0].waveform.assign(1024, 0.5); }, std::nullopt},
        {"waveform above 1", [](auto& a) { a.assets[0].waveform[0] = 1.5; }, badAudio},
        {"composition of 999 us", [](auto& a) { a.compositions[0].durationUs = 999; a.compositions[0].layers.clear(); }, badComposition},
        {"composition of 1000 us", [](auto& a) { a.compositions[0].durationUs = 1000; a.compositions[0].layers.clear(); }, std::nullopt},
        {"an hour at 120 fps", [](auto& a) { a.compositions[0].durationUs = 3'600'000'000; a.compositions[0].fps = 120; }, badComposition},
        {"an hour at 25 fps", [](auto& a) { a.compositions[0].durationUs = 3'600'000'000; }, std::nullopt},
        {"revision 0", [](auto& a) { a.compositions[0].revision = 0; }, badComposition},
        {"257 layers", [](auto& a) { a.compositions[0].layers.resize(257); }, badComposition},
        {"layer repeats an asset identity", [](auto& a) { a.compositions[0].layers[3].id = "image"; }, badLayer},
        {"layer font size 0", [](auto& a) { a.compositions[0].layers[3].fontSize = 0.0; }, badLayer},
        {"layer volume NaN", [](auto& a) { a.compositions[0].layers[3].audioVolume = std::nan(""); }, badLayer},
        {"layer kind 7", [](auto& a) { a.compositions[0].layers[3].kind = static_cast<AnimationLayerKind>(7); }, badLayer},
        {"image asset on a video layer", [](auto& a) { videoLayer(a).assetId = "image"; }, badMedia},
        {"missing asset", [](auto& a) { a.compositions[0].layers[1].assetId = "gone"; }, badMedia},
        {"trim one microsecond too long", [](auto& a) { videoLayer(a).durationUs = 8 * kSecond + 1; }, badTrim},
        {"offset at the end", [](auto& a) { videoLayer(a).sourceOffsetUs = 10 * kSecond; videoLayer(a).durationUs = 1000; }, badTrim},
        {"width base 0.005", [](auto& a) { videoLayer(a).width.value = 0.005; }, badProperty},
        {"x base beyond a million", [](auto& a) { videoLayer(a).x.value = 1'000'001.0; }, badProperty},
        {"width key 0.005", [](auto& a) { videoLayer(a).width.keys = {{0, 0.005, 0}}; }, badKey},
        {"two keys at one time", [](auto& a) { videoLayer(a).x.keys = {{5, 1.0, 0}, {5, 2.0, 0}}; }, badKey},
        {"interpolation 3", [](auto& a) { videoLayer(a).x.keys = {{5, 1.0, 3}}; }, badKey},
        {"key before the range", [](auto& a) { videoLayer(a).x.keys = {{-3'600'000'001, 1.0, 0}}; }, badKey},
        {"opacity keys 0 and 1", [](auto& a) { videoLayer(a).opacity.keys = {{0, 0.0, 0}, {1, 1.0, 2}}; }, std::nullopt},
        {"text layer ignores its asset", [](auto& a) { a.compositions[0].layers[3].assetId = "video"; }, std::nullopt},
    };
    for (const Case& c : cases) {
        // A fresh baseline for each case keeps one edit from leaking into the next.
        AnimationAuthoring authoring = baseline();
        c.change(authoring);
        EXPECT_EQ(validateAnimationAuthoring(authoring), c.expected) << c.what;
    }
}

} // namespace
} // namespace orvane
