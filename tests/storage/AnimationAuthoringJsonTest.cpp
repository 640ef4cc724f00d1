/*
 * Checks that animation authoring values and capture sources survive being written to JSON and
 * read back, and that malformed JSON is refused with the expected error text. Most refusal cases
 * start from a valid sample, write it, change one spot through an Edit and hand the result to the
 * reader. Edits are closures that nest, so a change deep in the tree is built from an edit of a
 * property, inside a layer, inside a composition, inside the root. The same helpers build the
 * version 1 objects, which are made by stripping a version 2 one.
 */
#include "storage/AnimationAuthoringJson.h"
#include "support/ErrorText.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <functional>
#include <limits>

namespace orvane {
namespace {

using test::errorOf;
using Edit = std::function<void(QJsonObject&)>;

// Expected for faults that the codec finds itself. Since rows share this text, the fault tables
// stream the case name into the assertion to tell which row failed. Faults found later by the
// model carry other messages.
const std::string kInvalid = "Invalid Orvane animation authoring data.";

// A valid authoring value that uses every field, with values at the codec's read limits.
AnimationAuthoring sampleAuthoring()
{
    AnimationMediaAsset clip;
    clip.id = "clip-1";
    clip.name = "片段";
    clip.path = "media/clip.mp4";
    clip.kind = AnimationLayerKind::Video;
    clip.width = 8192;
    clip.height = 1080;
    clip.durationUs = 5'000'000;
    // This limit and the one below stay under 2^53, so a double holds them exactly, and the fault
    // rows can go one past them without rounding back.
    clip.sourceBytes = std::int64_t{1} << 50;
    clip.sourceModifiedMs = std::int64_t{1} << 52;
    clip.hasAudio = true;
    clip.waveform = {0.0, 0.25, 1.0};

    AnimationMediaAsset sound = clip;
    sound.id = "sound";
    sound.kind = AnimationLayerKind::Audio;
    sound.width = 1;
    sound.height = 1;
    sound.waveform = {0.5};

    AnimationLayer video;
    video.id = "video";
    video.name = "Video";
    video.assetId = "clip-1";
    video.kind = AnimationLayerKind::Video;
    video.audioEnabled = false;
    video.audioVolume = 0.3;
    video.locked = true;
    video.solo = true;
    video.lockAspect = false;
    video.startUs = 1'000'000;
    video.durationUs = 4'000'000;
    video.sourceOffsetUs = 500'000;
    // Key times sit on both ends of the accepted range, 3,600,000,000 microseconds or one hour
    // either side of zero, and the last numbers cover interpolation 0, 1 and 2. The fault rows
    // step just outside, to -3600000001 and to interpolation 3.
    video.x.keys = {{-3'600'000'000, 1.5, 0}, {0, -2.25, 1}, {3'600'000'000, 7.0, 2}};
    video.opacity.value = 0.75;

    AnimationLayer title;
    title.id = "title";
    title.name = "标题";
    title.kind = AnimationLayerKind::Text;
    title.text = "你好 Orvane";
    title.fontFamily = "Noto Sans CJK SC";
    title.fontSize = 12.5;
    title.anchorX = 0.0;
    title.anchorY = 1.0;
    // All 32 bits set is 4294967295, which does not fit a signed 32-bit integer. The fault row for
    // 2^32 is the very next value.
    title.rgba = 0xFFFFFFFFu;
    title.rotation.keys = {{250'000, 90.0, 1}};

    AnimationLayer audio;
    audio.id = "audio";
    audio.name = "Audio";
    audio.assetId = "sound";
    audio.kind = AnimationLayerKind::Audio;
    audio.durationUs = 5'000'000;

    AnimationComposition composition;
    composition.id = "main";
    composition.name = "Main";
    composition.revision = std::numeric_limits<std::uint64_t>::max();
    composition.durationUs = 4'000'000;
    composition.fps = 120;
    // The order matters: fault cases address layers by index (0 video, 1 title), and versionOne
    // drops the audio layer by removing the last one.
    composition.layers = {video, title, audio};

    // Duration and fps stay at their defaults and there are no layers, so the round trip also
    // covers a composition without content.
    AnimationComposition empty;
    empty.id = "empty";
    empty.name = "Empty";
    empty.revision = 42;

    return AnimationAuthoring{{clip, sound}, {composition, empty}};
}

// Edits element `index` of the array under `key`.
void editElement(QJsonObject& parent, const char* key, int index, const Edit& edit)
{
    // Qt's toArray and toObject return copies, so the edited element must be stored in the array
    // and the array in the parent, or the change is lost. The index must already exist in the
    // array.
    QJsonArray array = parent[QLatin1String(key)].toArray();
    QJsonObject element = array[index].toObject();
    edit(element);
    array[index] = element;
    parent[QLatin1String(key)] = array;
}

Edit asset(int index, Edit edit)
{
    // Capturing by value is needed because the closure is called after the parameters of this
    // function are gone.
    return [=](QJsonObject& root) { editElement(root, "assets", index, edit); };
}

Edit composition(int index, Edit edit)
{
    return [=](QJsonObject& root) { editElement(root, "compositions", index, edit); };
}

// Works on the first composition only, the one in the sample that has layers.
Edit layer(int index, Edit edit)
{
    return composition(0, [=](QJsonObject& c) { editElement(c, "layers", index, edit); });
}

Edit property(int layerIndex, int index, Edit edit)
{
    // For example, property(0, 1, drop("value")) walks compositions[0], layers[0], properties[1],
    // removes the key there, and then each level writes its copy back on the way out.
    return layer(layerIndex, [=](QJsonObject& l) { editElement(l, "properties", index, edit); });
}

Edit set(const char* key, QJsonValue value)
{
    // Only the pointer to the key is captured, not its text, so pass a string literal or something
    // else that outlives the Edit.
    return [=](QJsonObject& o) { o[QLatin1String(key)] = value; };
}

Edit drop(const char* key)
{
    // Removing an absent key does nothing, so a misspelt key leaves the object valid and a refusal
    // case fails visibly.
    return [=](QJsonObject& o) { o.remove(QLatin1String(key)); };
}

QJsonObject edited(Edit edit)
{
    // A fresh object is written on each call, so edits from one case never leak into the next.
    QJsonObject root = writeAnimationAuthoring(sampleAuthoring());
    edit(root);
    return root;
}

TEST(AnimationAuthoringJson, RoundTripThroughJsonText)
{
    const AnimationAuthoring authoring = sampleAuthoring();
    const QJsonObject written = writeAnimationAuthoring(authoring);
    EXPECT_EQ(written.value(QStringLiteral("version")).toInt(), 2);
    // The largest 64-bit revision has no exact double, so it is stored as decimal text instead of
    // a JSON number.
    EXPECT_EQ(written["compositions"].toArray()[0].toObject()["revision"].toString(),
              QStringLiteral("18446744073709551615"));

    // Going through text, not just the in-memory object, shows that numbers and non-ASCII names
    // survive serialising and parsing.
    const QJsonDocument reparsed = QJsonDocument::fromJson(QJsonDocument(written).toJson(QJsonDocument::Compact));
    EXPECT_EQ(readAnimationAuthoring(reparsed.object()), authoring);

    const AnimationAuthoring nothing = readAnimationAuthoring(writeAnimationAuthoring({}));
    EXPECT_TRUE(nothing.assets.empty());
    EXPECT_TRUE(nothing.compositions.empty());
}

TEST(AnimationAuthoringJson, StructuralFaultsAreRefused)
{
    struct Case {
        const char* name;
        Edit edit;
    };
    // Limits are tested one step outside: 2^50 + 1 is 1125899906842625, which a double holds
    // exactly. Revisions "042", "+42" and " 42" could all parse as 42, yet are refused, so only
    // the plain decimal form counts. Layer kind 4294967295 would turn into -1 if narrowed to a
    // signed 32-bit integer before the range check.
    const Case cases[] = {
        {"version 1.5", set("version", 1.5)},
        {"version as text", set("version", QStringLiteral("2"))},
        {"version 3", set("version", 3)},
        {"no version", drop("version")},
        {"assets not an array", set("assets", QJsonObject{})},
        {"no compositions", drop("compositions")},
        {"1025 assets", set("assets", QJsonArray::fromVariantList(QVariantList(1025, QVariantMap{})))},
        {"asset not an object", set("assets", QJsonArray{1})},
        {"asset kind 2", asset(0, set("kind", 2))},
        {"asset width 8193", asset(0, set("width", 8193))},
        {"asset width fraction", asset(0, set("width", 10.5))},
        {"asset height negative", asset(0, set("height", -1))},
        {"sourceBytes 2^50 + 1", asset(0, set("sourceBytes", static_cast<double>((std::int64_t{1} << 50) + 1)))},
        {"sourceModifiedMs 2^52 + 1",
         asset(0, set("sourceModifiedMs", static_cast<double>((std::int64_t{1} << 52) + 1)))},
        {"asset id a number", asset(0, set("id", 7))},
        {"no path", asset(0, drop("path"))},
        {"hasAudio missing", asset(0, drop("hasAudio"))},
        {"waveform 1025 values", asset(0, set("waveform", QJsonArray::fromVariantList(QVariantList(1025, 0.5))))},
        {"waveform value a string", asset(0, set("waveform", QJsonArray{QStringLiteral("0.5")}))},
        {"revision a number", composition(0, set("revision", 42))},
        {"revision 042", composition(0, set("revision", QStringLiteral("042")))},
        {"revision 0", composition(0, set("revision", QStringLiteral("0")))},
        {"revision -1", composition(0, set("revision", QStringLiteral("-1")))},
        {"revision +42", composition(0, set("revision", QStringLiteral("+42")))},
        {"revision blank", composition(0, set("revision", QStringLiteral(" 42")))},
        {"revision 2^64", composition(0, set("revision", QStringLiteral("18446744073709551616")))},
        {"fps 121", composition(0, set("fps", 121))},
        {"257 layers", composition(0, set("layers", QJsonArray::fromVariantList(QVariantList(257, QVariantMap{}))))},
        {"layer kind 7", layer(1, set("kind", 7))},
        {"layer kind 2^32 - 1", layer(1, set("kind", 4294967295.0))},
        {"visible a number", layer(0, set("visible", 1))},
        {"no fontSize", layer(1, drop("fontSize"))},
        {"rgba 2^32", layer(1, set("rgba", 4294967296.0))},
        {"five properties", layer(0, [](QJsonObject& l) {
             // The array is a copy, so the shortened one has to be assigned back.
             QJsonArray properties = l["properties"].toArray();
             properties.removeLast();
             l["properties"] = properties;
         })},
        {"key of two", property(0, 0, set("keys", QJsonArray{QJsonArray{0, 1.0}}))},
        {"key of four", property(0, 0, set("keys", QJsonArray{QJsonArray{0, 1.0, 0, 0}}))},
        {"key time -3600000001", property(0, 0, set("keys", QJsonArray{QJsonArray{-3600000001.0, 1.0, 0}}))},
        {"key time 0.5", property(0, 0, set("keys", QJsonArray{QJsonArray{0.5, 1.0, 0}}))},
        {"interpolation 3", property(0, 0, set("keys", QJsonArray{QJsonArray{0, 1.0, 3}}))},
        {"key value text", property(0, 0, set("keys", QJsonArray{QJsonArray{0, QStringLiteral("1"), 0}}))},
        {"property value missing", property(0, 1, drop("value"))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { readAnimationAuthoring(edited(c.edit)); }), kInvalid) << c.name;
}

TEST(AnimationAuthoringJson, AcceptedBoundaryValues)
{
    const Edit cases[] = {
        composition(0, set("revision", QStringLiteral("42"))),
        asset(0, set("width", 8192.0)),
        property(0, 0, set("keys", QJsonArray{QJsonArray{-3600000000.0, 0.0, 2}})),
        // Unknown keys are ignored.
        layer(1, set("comment", QStringLiteral("x"))),
    };
    for (const Edit& edit : cases)
        EXPECT_EQ(errorOf([&] { readAnimationAuthoring(edited(edit)); }), "");

    // An empty error only shows that reading succeeded. The sample holds the largest revision, so
    // finding 42 proves that the edited text was parsed.
    const AnimationAuthoring read =
        readAnimationAuthoring(edited(composition(0, set("revision", QStringLiteral("42")))));
    EXPECT_EQ(read.compositions[0].revision, 42u);
}

TEST(AnimationAuthoringJson, ModelFaultsCarryTheModelMessage)
{
    // An fps of 0 passes the codec and is refused by the model, whereas 121 in the table above is
    // stopped by the codec with kInvalid.
    EXPECT_EQ(errorOf([&] { readAnimationAuthoring(edited(composition(0, set("fps", 0)))); }),
              "Invalid animation composition duration, FPS, identity or layer count.");
    // Keys out of order pass the codec; the model refuses them.
    EXPECT_EQ(errorOf([&] {
                  readAnimationAuthoring(
                      edited(property(0, 0, set("keys", QJsonArray{QJsonArray{5, 1.0, 0}, QJsonArray{1, 1.0, 0}}))));
              }),
              "Invalid, duplicate or unordered animation keyframe.");
}

// Version 1 predates audio: its assets and layers have no audio keys and no audio kind.
QJsonObject versionOne(const Edit& extra = [](QJsonObject&) {})
{
    // The audio asset and audio layer are both last in their lists and must go together, because
    // the layer refers to that asset by id.
    AnimationAuthoring authoring = sampleAuthoring();
    authoring.assets.pop_back();
    authoring.compositions[0].layers.pop_back();
    QJsonObject root = writeAnimationAuthoring(authoring);
    // The writer emits version 2, so the number is overwritten, and the audio keys it also wrote
    // are removed below.
    root["version"] = 1;
    for (const char* key : {"hasAudio", "waveform"})
        asset(0, drop(key))(root);
    // Two layers remain after the removal above, video and title.
    for (int i = 0; i < 2; ++i)
        for (const char* key : {"audioEnabled", "audioVolume"})
            layer(i, drop(key))(root);
    // Runs last so that a caller can put back a key that was just stripped.
    extra(root);
    return root;
}

TEST(AnimationAuthoringJson, VersionOne)
{
    // The sample has hasAudio true, audioEnabled false and volume 0.3, so the opposite values seen
    // here must be defaults and not leftovers.
    const AnimationAuthoring read = readAnimationAuthoring(versionOne());
    EXPECT_FALSE(read.assets[0].hasAudio);
    EXPECT_TRUE(read.assets[0].waveform.empty());
    EXPECT_TRUE(read.compositions[0].layers[0].audioEnabled);
    EXPECT_EQ(read.compositions[0].layers[0].audioVolume, 1.0);
    EXPECT_EQ(read.compositions[0].layers[1].text, "你好 Orvane");

    // Audio keys in a version-1 object are not read.
    const AnimationAuthoring ignored = readAnimationAuthoring(versionOne(
        [](QJsonObject& root) { layer(0, set("audioVolume", QStringLiteral("loud")))(root); }));
    // The text "loud" is no number, yet reading succeeds and the default volume stands.
    EXPECT_EQ(ignored.compositions[0].layers[0].audioVolume, 1.0);

    EXPECT_EQ(errorOf([] { readAnimationAuthoring(versionOne(asset(0, set("kind", 6)))); }), kInvalid);
    EXPECT_EQ(errorOf([] { readAnimationAuthoring(versionOne(layer(1, set("kind", 6)))); }), kInvalid);
}

AnimationCaptureSource sampleSource()
{
    // The range runs from 0 to the one-hour limit and the signature is exactly 64 bytes, so small
    // edits are enough to break a rule.
    return AnimationCaptureSource{"main", std::string(64, 'a'), 18446744073709551615ull, 0, 3'600'000'000, 120, true};
}

TEST(AnimationAuthoringJson, CaptureSourceRoundTripAndAbsence)
{
    const QJsonValue written = writeCaptureSource(sampleSource());
    EXPECT_EQ(written["revision"].toString(), QStringLiteral("18446744073709551615"));
    EXPECT_EQ(readCaptureSource(written), sampleSource());

    // Absence is written as null, but reading accepts both null and the undefined value that Qt
    // returns for a missing key.
    EXPECT_TRUE(writeCaptureSource(std::nullopt).isNull());
    EXPECT_EQ(readCaptureSource(QJsonValue(QJsonValue::Null)), std::nullopt);
    EXPECT_EQ(readCaptureSource(QJsonObject{}.value(QStringLiteral("animationSource"))), std::nullopt);
}

TEST(AnimationAuthoringJson, CaptureSourceFaults)
{
    struct Case {
        const char* name;
        Edit edit;
    };
    // An object that is present but empty is a fault, not absence. Setting firstUs to 3600000000
    // makes it equal to endUs, which leaves an empty range.
    const Case cases[] = {
        {"empty object", [](QJsonObject& o) { o = QJsonObject{}; }},
        {"first equals end", set("firstUs", 3'600'000'000.0)},
        {"fps 0", set("fps", 0)},
        {"fps 121", set("fps", 121)},
        {"empty composition id", set("compositionId", QString())},
        {"129-byte composition id", set("compositionId", QString(129, QLatin1Char('c')))},
        {"63-byte signature", set("mappingSignature", QString(63, QLatin1Char('a')))},
        // 32 two-byte characters are 64 bytes; 64 of them are not.
        {"64 characters of two bytes", set("mappingSignature", QString(64, QChar(0x00E9)))},
        {"revision 0", set("revision", QStringLiteral("0"))},
        {"manuallyEdited missing", drop("manuallyEdited")},
        {"endUs past the limit", set("endUs", 3'600'000'001.0)},
    };
    for (const Case& c : cases) {
        QJsonObject object = writeCaptureSource(sampleSource()).toObject();
        c.edit(object);
        EXPECT_EQ(errorOf([&] { readCaptureSource(object); }), kInvalid) << c.name;
    }
    // A value that is neither absent nor an object is refused too.
    EXPECT_EQ(errorOf([] { readCaptureSource(QJsonValue(5)); }), kInvalid);

    // U+00E9 takes two bytes in UTF-8, so 32 of them make the required 64. The length rule counts
    // bytes, not characters.
    QJsonObject twoByte = writeCaptureSource(sampleSource()).toObject();
    twoByte["mappingSignature"] = QString(32, QChar(0x00E9));
    EXPECT_EQ(readCaptureSource(twoByte)->mappingSignature.size(), 64u);
}

} // namespace
} // namespace orvane
