/*
 * Converts animation authoring data and capture sources to and from JSON. The readers are
 * templates over the JSON view type, so both kinds of view pass the same checks, and the public
 * overloads only choose the view. Data flows from the authoring object down through assets,
 * compositions, layers and properties; a value of the wrong type or outside its range throws on
 * the spot. A complete authoring model is then checked as a whole by validateAnimationAuthoring.
 * Versions 1 and 2 can be read, but only version 2 is written.
 */
#include "storage/AnimationAuthoringJson.h"

#include "model/AnimationValidation.h"
#include "model/ProjectLimits.h"
#include "storage/ProjectFieldCodecs.h"

#include <QJsonArray>
#include <QString>

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// Both source limits lie below 2^53, so every whole number up to them is exact in the double that
// JSON numbers are read as.
constexpr std::int64_t kMaxSourceBytes = std::int64_t{1} << 50;
constexpr std::int64_t kMaxSourceModifiedMs = std::int64_t{1} << 52;
// The largest 32-bit unsigned value, so a colour that passes this limit fits the cast to uint32.
constexpr std::int64_t kMaxRgba = 4'294'967'295;

// The base of all numeric reads: anything that is not a finite number throws, so the range checks
// built on it never meet a NaN or an infinity.
template <typename Json>
double readNumber(const Json& value)
{
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        throwInvalidAuthoring();
    return value.toDouble();
}

template <typename Json>
double readNumber(const Json& object, const char* key)
{
    return readNumber(object.value(key));
}

// A whole number within [minimum, maximum], tested before converting.
template <typename Json>
std::int64_t readWhole(const Json& value, double minimum, double maximum)
{
    const double number = readNumber(value);
    // Both ends are allowed. For a range of 0 to 2, the number 2.0 passes and becomes 2, while 1.5
    // fails because truncating it gives 1.
    if (number < minimum || number > maximum || std::trunc(number) != number)
        throwInvalidAuthoring();
    return static_cast<std::int64_t>(number);
}

template <typename Json>
std::string readString(const Json& object, const char* key)
{
    const Json value = object.value(key);
    if (!value.isString())
        throwInvalidAuthoring();
    return value.toStdString();
}

template <typename Json>
bool readBool(const Json& object, const char* key)
{
    const Json value = object.value(key);
    if (!value.isBool())
        throwInvalidAuthoring();
    return value.toBool();
}

// A size equal to the maximum passes. Callers reserve memory from the size of the returned array,
// so the limit has to be applied here, before they do.
template <typename Json>
Json readArray(const Json& object, const char* key, std::size_t maximum)
{
    Json array = object.value(key);
    if (!array.isArray() || array.size() > maximum)
        throwInvalidAuthoring();
    return array;
}

// Hands back the same reference, so the check can be wrapped around an argument; the value must
// outlive the use of the result.
template <typename Json>
const Json& requireObject(const Json& value)
{
    if (!value.isObject())
        throwInvalidAuthoring();
    return value;
}

// Reads a whole number from 0 to the maximum, both included. The maximum is compared as a double,
// so keep it within 2^53, where the conversion is exact.
template <typename Json>
std::int64_t readInteger(const Json& object, const char* key, std::int64_t maximum)
{
    return readWhole(object.value(key), 0.0, static_cast<double>(maximum));
}

// A revision is a full 64-bit number and travels as decimal text, because a double cannot hold
// every whole number above 2^53. Zero is refused.
template <typename Json>
std::uint64_t readRevision(const Json& object)
{
    const Json value = object.value("revision");
    if (!value.isString())
        throwInvalidAuthoring();
    const std::string digits = value.toStdString();
    std::uint64_t revision = 0;
    const char* end = digits.data() + digits.size();
    // Parsing stops at the first character that is not a digit, so "12a" ends short of the end,
    // and an empty text or a number too large for 64 bits sets the error. "007" parses as 7 and is
    // caught only by the comparison with the text of the number.
    const auto [stop, error] = std::from_chars(digits.data(), end, revision);
    // Only the canonical form: formatting the number back must give the same text.
    if (error != std::errc{} || stop != end || revision == 0 || std::to_string(revision) != digits)
        throwInvalidAuthoring();
    return revision;
}

// Checks each key by itself and keeps the keys in the order of the array; it compares no key with
// its neighbours.
template <typename Json>
AnimatedProperty readProperty(const Json& value)
{
    const Json& object = requireObject(value);
    AnimatedProperty property;
    property.value = readNumber(object, "value");
    const Json keys = readArray(object, "keys", kMaxAnimationKeys);
    property.keys.reserve(keys.size());
    for (const auto& key : keys) {
        // A key is an array of time, value and interpolation by position, so [500000, 0.25, 1] is
        // the value 0.25 at half a second with interpolation 1. The length is tested before the
        // elements are fetched.
        if (!key.isArray() || key.size() != 3)
            throwInvalidAuthoring();
        AnimationKeyframe keyframe;
        constexpr auto kLimit = static_cast<double>(kMaxAnimationTimeUs);
        // Key times may be negative, unlike the start, duration and offset of a layer, which go
        // through readInteger.
        keyframe.timeUs = readWhole(key.at(0), -kLimit, kLimit);
        keyframe.value = readNumber(key.at(1));
        // Limited to 0, 1 and 2; a new interpolation needs this bound raised, or files that use it
        // will not load.
        keyframe.interpolation = static_cast<std::uint32_t>(readWhole(key.at(2), 0.0, 2.0));
        property.keys.push_back(keyframe);
    }
    return property;
}

QString text(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

// Audio fields are read only from version 2; for version 1 they keep the defaults of
// AnimationMediaAsset.
template <typename Json>
AnimationMediaAsset readAsset(const Json& object, int version)
{
    AnimationMediaAsset asset;
    // These three are read with a wide limit into 64 bits and held to their real limits below,
    // before they are narrowed.
    const std::int64_t kind = readInteger(object, "kind", kMaxAnimationTimeUs);
    const std::int64_t width = readInteger(object, "width", kMaxAnimationTimeUs);
    const std::int64_t height = readInteger(object, "height", kMaxAnimationTimeUs);
    // An asset may be of kind 0 or 1 in both versions and of kind 6 in version 2 only. Kinds 2 to
    // 5 pass for layers in readLayer but not for assets.
    const bool kindOk = kind == 0 || kind == 1 || (kind == 6 && version == 2);
    if (!kindOk || width > kMaxAnimationMediaSide || height > kMaxAnimationMediaSide)
        throwInvalidAuthoring();
    asset.kind = static_cast<AnimationLayerKind>(kind);
    asset.width = static_cast<std::int32_t>(width);
    asset.height = static_cast<std::int32_t>(height);
    asset.id = readString(object, "id");
    asset.name = readString(object, "name");
    asset.path = readString(object, "path");
    asset.durationUs = readInteger(object, "durationUs", kMaxAnimationTimeUs);
    asset.sourceBytes = readInteger(object, "sourceBytes", kMaxSourceBytes);
    asset.sourceModifiedMs = readInteger(object, "sourceModifiedMs", kMaxSourceModifiedMs);
    if (version == 2) {
        asset.hasAudio = readBool(object, "hasAudio");
        // Each peak must be a finite number; its size is not limited here.
        const Json waveform = readArray(object, "waveform", kMaxAnimationWaveform);
        asset.waveform.reserve(waveform.size());
        for (const auto& peak : waveform)
            asset.waveform.push_back(readNumber(peak));
    }
    return asset;
}

template <typename Json>
AnimationLayer readLayer(const Json& object, int version)
{
    AnimationLayer layer;
    layer.id = readString(object, "id");
    layer.name = readString(object, "name");
    layer.assetId = readString(object, "assetId");
    const std::int64_t kind = readInteger(object, "kind", kMaxAnimationTimeUs);
    // Version 1 knows the kinds 0 to 5, version 2 adds 6. The test comes before the cast, so no
    // number outside these becomes an AnimationLayerKind.
    if (kind > (version == 2 ? 6 : 5))
        throwInvalidAuthoring();
    layer.kind = static_cast<AnimationLayerKind>(kind);
    layer.visible = readBool(object, "visible");
    layer.locked = readBool(object, "locked");
    // A version 1 layer has no audio fields, so asking for them would refuse every such layer; the
    // defaults of AnimationLayer stay instead.
    if (version == 2) {
        layer.audioEnabled = readBool(object, "audioEnabled");
        layer.audioVolume = readNumber(object, "audioVolume");
    }
    layer.solo = readBool(object, "solo");
    layer.lockAspect = readBool(object, "lockAspect");
    layer.startUs = readInteger(object, "startUs", kMaxAnimationTimeUs);
    layer.durationUs = readInteger(object, "durationUs", kMaxAnimationTimeUs);
    layer.sourceOffsetUs = readInteger(object, "sourceOffsetUs", kMaxAnimationTimeUs);
    layer.anchorX = readNumber(object, "anchorX");
    layer.anchorY = readNumber(object, "anchorY");
    const Json properties = readArray(object, "properties", kAnimationPropertyCount);
    // readArray has refused a longer list and this refuses a shorter one, so the loop below fills
    // every property and its index stays in range.
    if (properties.size() != kAnimationPropertyCount)
        throwInvalidAuthoring();
    int index = 0;
    // The properties carry no names: the place in the array decides which one is set, through the
    // reference animationProperty returns. writeLayer uses the same indices, so renumbering them
    // would put the values of stored files into the wrong properties.
    for (const auto& property : properties)
        animationProperty(layer, index++) = readProperty(property);
    layer.rgba = static_cast<std::uint32_t>(readInteger(object, "rgba", kMaxRgba));
    layer.text = readString(object, "text");
    layer.fontFamily = readString(object, "fontFamily");
    layer.fontSize = readNumber(object, "fontSize");
    return layer;
}

template <typename Json>
AnimationComposition readComposition(const Json& object, int version)
{
    AnimationComposition composition;
    composition.id = readString(object, "id");
    composition.name = readString(object, "name");
    composition.revision = readRevision(object);
    composition.durationUs = readInteger(object, "durationUs", kMaxAnimationTimeUs);
    const std::int64_t fps = readInteger(object, "fps", kMaxAnimationTimeUs);
    // Tested while still 64 bits wide, since the cast below could otherwise change a large number
    // into an acceptable one.
    if (fps > kMaxAnimationFps)
        throwInvalidAuthoring();
    composition.fps = static_cast<std::int32_t>(fps);
    const Json layers = readArray(object, "layers", kMaxAnimationLayers);
    composition.layers.reserve(layers.size());
    // The version of the authoring object is handed down to each layer, as compositions and layers
    // carry none of their own.
    for (const auto& layer : layers)
        composition.layers.push_back(readLayer(requireObject(layer), version));
    return composition;
}

// Reads the version first because it decides which fields and kinds the readers below expect, then
// the assets, then the compositions.
template <typename Json>
AnimationAuthoring readAuthoring(const Json& object)
{
    const double versionNumber = readNumber(object, "version");
    // Compared as a double before the cast, so 1.5 is refused instead of being cut to 1.
    if (versionNumber != 1.0 && versionNumber != 2.0)
        throwInvalidAuthoring();
    const int version = static_cast<int>(versionNumber);
    // Both lists are checked for type and length before any element of either is read.
    const Json assets = readArray(object, "assets", kMaxAnimationAssets);
    const Json compositions = readArray(object, "compositions", kMaxAnimationCompositions);

    AnimationAuthoring authoring;
    authoring.assets.reserve(assets.size());
    for (const auto& asset : assets)
        authoring.assets.push_back(readAsset(requireObject(asset), version));
    authoring.compositions.reserve(compositions.size());
    for (const auto& composition : compositions)
        authoring.compositions.push_back(readComposition(requireObject(composition), version));

    // Runs last because it needs the complete model. Its own message goes to the caller, in the
    // same exception type as the fixed message of the field checks.
    if (const std::optional<std::string> error = validateAnimationAuthoring(authoring))
        throw std::runtime_error(*error);
    return authoring;
}

template <typename Json>
std::optional<AnimationCaptureSource> readCapture(const Json& value)
{
    // A missing or null value means there is no capture source and is no error; any other value
    // that is not an object throws.
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    const Json& object = requireObject(value);
    AnimationCaptureSource source;
    const std::int64_t fps = readInteger(object, "fps", kMaxAnimationTimeUs);
    source.compositionId = readString(object, "compositionId");
    source.mappingSignature = readString(object, "mappingSignature");
    source.revision = readRevision(object);
    source.firstUs = readInteger(object, "firstUs", kMaxAnimationTimeUs);
    source.endUs = readInteger(object, "endUs", kMaxAnimationTimeUs);
    source.manuallyEdited = readBool(object, "manuallyEdited");
    // A capture source does not pass through validateAnimationAuthoring, so its rules are all
    // tested here: a composition id that is not empty nor too long in bytes, a signature of
    // exactly the set length, a range that ends after it starts, and a frame rate from 1 to the
    // limit.
    if (source.compositionId.empty() || source.compositionId.size() > kMaxAnimationIdentityBytes
        || source.mappingSignature.size() != kAnimationSignatureBytes || source.firstUs >= source.endUs || fps < 1
        || fps > kMaxAnimationFps)
        throwInvalidAuthoring();
    source.fps = static_cast<std::int32_t>(fps);
    return source;
}

// Times and sizes of 64 bits go out as doubles, which are exact up to 2^53. The audio fields are
// written for every asset, since readAsset requires them in version 2.
QJsonObject writeAsset(const AnimationMediaAsset& asset)
{
    QJsonArray waveform;
    for (double peak : asset.waveform)
        waveform.append(peak);
    return QJsonObject{
        {QStringLiteral("id"), text(asset.id)},
        {QStringLiteral("name"), text(asset.name)},
        {QStringLiteral("path"), text(asset.path)},
        {QStringLiteral("kind"), static_cast<int>(asset.kind)},
        {QStringLiteral("width"), asset.width},
        {QStringLiteral("height"), asset.height},
        {QStringLiteral("durationUs"), static_cast<double>(asset.durationUs)},
        {QStringLiteral("sourceBytes"), static_cast<double>(asset.sourceBytes)},
        {QStringLiteral("sourceModifiedMs"), static_cast<double>(asset.sourceModifiedMs)},
        {QStringLiteral("hasAudio"), asset.hasAudio},
        {QStringLiteral("waveform"), waveform},
    };
}

QJsonObject writeLayer(const AnimationLayer& layer)
{
    QJsonArray properties;
    // Written in index order and without names; readLayer relies on this order and on the full
    // count.
    for (int index = 0; index < kAnimationPropertyCount; ++index)
        properties.append(writeAnimatedProperty(animationProperty(layer, index)));
    // The colour goes out as a double because one such as 4294967295 does not fit a signed 32-bit
    // int.
    return QJsonObject{
        {QStringLiteral("id"), text(layer.id)},
        {QStringLiteral("name"), text(layer.name)},
        {QStringLiteral("assetId"), text(layer.assetId)},
        {QStringLiteral("kind"), static_cast<int>(layer.kind)},
        {QStringLiteral("visible"), layer.visible},
        {QStringLiteral("locked"), layer.locked},
        {QStringLiteral("audioEnabled"), layer.audioEnabled},
        {QStringLiteral("audioVolume"), layer.audioVolume},
        {QStringLiteral("solo"), layer.solo},
        {QStringLiteral("lockAspect"), layer.lockAspect},
        {QStringLiteral("startUs"), static_cast<double>(layer.startUs)},
        {QStringLiteral("durationUs"), static_cast<double>(layer.durationUs)},
        {QStringLiteral("sourceOffsetUs"), static_cast<double>(layer.sourceOffsetUs)},
        {QStringLiteral("anchorX"), layer.anchorX},
        {QStringLiteral("anchorY"), layer.anchorY},
        {QStringLiteral("properties"), properties},
        {QStringLiteral("rgba"), static_cast<double>(layer.rgba)},
        {QStringLiteral("text"), text(layer.text)},
        {QStringLiteral("fontFamily"), text(layer.fontFamily)},
        {QStringLiteral("fontSize"), layer.fontSize},
    };
}

// The revision has to come out as plain decimal text, because readRevision refuses a JSON number.
QJsonObject writeComposition(const AnimationComposition& composition)
{
    QJsonArray layers;
    for (const AnimationLayer& layer : composition.layers)
        layers.append(writeLayer(layer));
    return QJsonObject{
        {QStringLiteral("id"), text(composition.id)},
        {QStringLiteral("name"), text(composition.name)},
        {QStringLiteral("revision"), writeJsonUInt64(composition.revision)},
        {QStringLiteral("durationUs"), static_cast<double>(composition.durationUs)},
        {QStringLiteral("fps"), composition.fps},
        {QStringLiteral("layers"), layers},
    };
}

} // namespace

// The readers above carry on after calling this as if their check had passed, so it must always
// throw. The one message does not tell which field was wrong.
void throwInvalidAuthoring()
{
    throw std::runtime_error("Invalid Orvane animation authoring data.");
}

// Gives callers outside this file the same rule as the authoring fields: a whole number from 0 to
// the maximum, or an exception.
std::int64_t readAuthoringInteger(const QtJsonView& object, const char* key, std::int64_t maximum)
{
    return readInteger(object, key, maximum);
}

std::int64_t readAuthoringInteger(const JsonView& object, const char* key, std::int64_t maximum)
{
    return readInteger(object, key, maximum);
}

// Applies the same strict text form as for compositions and capture sources.
std::uint64_t readAuthoringRevision(const QtJsonView& object)
{
    return readRevision(object);
}

std::uint64_t readAuthoringRevision(const JsonView& object)
{
    return readRevision(object);
}

// Must keep the three-element form and its order in step with readProperty, which finds the parts
// of a key by position. Interpolation goes out as a number, not a name.
QJsonObject writeAnimatedProperty(const AnimatedProperty& property)
{
    QJsonArray keys;
    for (const AnimationKeyframe& key : property.keys)
        keys.append(QJsonArray{static_cast<double>(key.timeUs), key.value, static_cast<double>(key.interpolation)});
    return QJsonObject{{QStringLiteral("value"), property.value}, {QStringLiteral("keys"), keys}};
}

// Reads one property on its own, so only the checks of readProperty apply and
// validateAnimationAuthoring is not run.
AnimatedProperty readAnimatedProperty(const QtJsonView& value)
{
    return readProperty(value);
}

AnimatedProperty readAnimatedProperty(const JsonView& value)
{
    return readProperty(value);
}

// Data read from version 1 is written back as version 2, with the audio fields at the values the
// model holds. Nothing is validated on the way out, so a model that breaks the limits is written
// but refused when read again.
QJsonObject writeAnimationAuthoring(const AnimationAuthoring& authoring)
{
    QJsonArray assets;
    for (const AnimationMediaAsset& asset : authoring.assets)
        assets.append(writeAsset(asset));
    QJsonArray compositions;
    for (const AnimationComposition& composition : authoring.compositions)
        compositions.append(writeComposition(composition));
    return QJsonObject{
        {QStringLiteral("version"), 2},
        {QStringLiteral("assets"), assets},
        {QStringLiteral("compositions"), compositions},
    };
}

// Throws std::runtime_error for bad data and returns a model only when all of it passed; nothing
// is returned in part.
AnimationAuthoring readAnimationAuthoring(const QtJsonView& object)
{
    return readAuthoring(object);
}

AnimationAuthoring readAnimationAuthoring(const JsonView& object)
{
    return readAuthoring(object);
}

QJsonValue writeCaptureSource(const std::optional<AnimationCaptureSource>& source)
{
    // An explicit null stands for no source, and readCapture turns it back into an empty optional.
    if (!source)
        return QJsonValue(QJsonValue::Null);
    return QJsonObject{
        {QStringLiteral("compositionId"), text(source->compositionId)},
        {QStringLiteral("revision"), writeJsonUInt64(source->revision)},
        {QStringLiteral("mappingSignature"), text(source->mappingSignature)},
        {QStringLiteral("firstUs"), static_cast<double>(source->firstUs)},
        {QStringLiteral("endUs"), static_cast<double>(source->endUs)},
        {QStringLiteral("fps"), source->fps},
        {QStringLiteral("manuallyEdited"), source->manuallyEdited},
    };
}

// An empty result means only that no source was stored; a damaged one throws, so the two cannot be
// confused.
std::optional<AnimationCaptureSource> readCaptureSource(const QtJsonView& value)
{
    return readCapture(value);
}

std::optional<AnimationCaptureSource> readCaptureSource(const JsonView& value)
{
    return readCapture(value);
}

} // namespace orvane
