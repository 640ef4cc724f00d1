#include "storage/AnimationAuthoringJson.h"

#include "animation/AnimationValidation.h"
#include "storage/ProjectFieldCodecs.h"

#include <QJsonArray>
#include <QString>

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

constexpr std::int64_t kMaxTimeUs = 3'600'000'000;
constexpr std::int64_t kMaxMediaSide = 8192;
constexpr std::int64_t kMaxSourceBytes = std::int64_t{1} << 50;
constexpr std::int64_t kMaxSourceModifiedMs = std::int64_t{1} << 52;
constexpr std::int64_t kMaxRgba = 4'294'967'295;
constexpr std::int64_t kMaxFps = 120;
constexpr qsizetype kMaxAssets = 1024;
constexpr qsizetype kMaxCompositions = 128;
constexpr qsizetype kMaxLayers = 256;
constexpr qsizetype kMaxKeys = 100'000;
constexpr qsizetype kMaxWaveform = 1024;
constexpr std::size_t kMaxCompositionIdBytes = 128;
constexpr std::size_t kSignatureBytes = 64;

QJsonValue field(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key));
}

double readNumber(const QJsonValue& value)
{
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        throwInvalidAuthoring();
    return value.toDouble();
}

double readNumber(const QJsonObject& object, const char* key)
{
    return readNumber(field(object, key));
}

// A whole number within [minimum, maximum], tested before converting.
std::int64_t readWhole(const QJsonValue& value, double minimum, double maximum)
{
    const double number = readNumber(value);
    if (number < minimum || number > maximum || std::trunc(number) != number)
        throwInvalidAuthoring();
    return static_cast<std::int64_t>(number);
}

std::string readString(const QJsonObject& object, const char* key)
{
    const QJsonValue value = field(object, key);
    if (!value.isString())
        throwInvalidAuthoring();
    return value.toString().toStdString();
}

bool readBool(const QJsonObject& object, const char* key)
{
    const QJsonValue value = field(object, key);
    if (!value.isBool())
        throwInvalidAuthoring();
    return value.toBool();
}

QJsonArray readArray(const QJsonObject& object, const char* key, qsizetype maximum)
{
    const QJsonValue value = field(object, key);
    if (!value.isArray())
        throwInvalidAuthoring();
    QJsonArray array = value.toArray();
    if (array.size() > maximum)
        throwInvalidAuthoring();
    return array;
}

QJsonObject requireObject(const QJsonValue& value)
{
    if (!value.isObject())
        throwInvalidAuthoring();
    return value.toObject();
}

QString text(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

AnimationMediaAsset readAsset(const QJsonObject& object, int version)
{
    AnimationMediaAsset asset;
    const std::int64_t kind = readAuthoringInteger(object, "kind", kMaxTimeUs);
    const std::int64_t width = readAuthoringInteger(object, "width", kMaxTimeUs);
    const std::int64_t height = readAuthoringInteger(object, "height", kMaxTimeUs);
    const bool kindOk = kind == 0 || kind == 1 || (kind == 6 && version == 2);
    if (!kindOk || width > kMaxMediaSide || height > kMaxMediaSide)
        throwInvalidAuthoring();
    asset.kind = static_cast<AnimationLayerKind>(kind);
    asset.width = static_cast<std::int32_t>(width);
    asset.height = static_cast<std::int32_t>(height);
    asset.id = readString(object, "id");
    asset.name = readString(object, "name");
    asset.path = readString(object, "path");
    asset.durationUs = readAuthoringInteger(object, "durationUs", kMaxTimeUs);
    asset.sourceBytes = readAuthoringInteger(object, "sourceBytes", kMaxSourceBytes);
    asset.sourceModifiedMs = readAuthoringInteger(object, "sourceModifiedMs", kMaxSourceModifiedMs);
    if (version == 2) {
        asset.hasAudio = readBool(object, "hasAudio");
        const QJsonArray waveform = readArray(object, "waveform", kMaxWaveform);
        asset.waveform.reserve(static_cast<std::size_t>(waveform.size()));
        for (const QJsonValue& peak : waveform)
            asset.waveform.push_back(readNumber(peak));
    }
    return asset;
}

AnimationLayer readLayer(const QJsonObject& object, int version)
{
    AnimationLayer layer;
    layer.id = readString(object, "id");
    layer.name = readString(object, "name");
    layer.assetId = readString(object, "assetId");
    const std::int64_t kind = readAuthoringInteger(object, "kind", kMaxTimeUs);
    if (kind > (version == 2 ? 6 : 5))
        throwInvalidAuthoring();
    layer.kind = static_cast<AnimationLayerKind>(kind);
    layer.visible = readBool(object, "visible");
    layer.locked = readBool(object, "locked");
    if (version == 2) {
        layer.audioEnabled = readBool(object, "audioEnabled");
        layer.audioVolume = readNumber(object, "audioVolume");
    }
    layer.solo = readBool(object, "solo");
    layer.lockAspect = readBool(object, "lockAspect");
    layer.startUs = readAuthoringInteger(object, "startUs", kMaxTimeUs);
    layer.durationUs = readAuthoringInteger(object, "durationUs", kMaxTimeUs);
    layer.sourceOffsetUs = readAuthoringInteger(object, "sourceOffsetUs", kMaxTimeUs);
    layer.anchorX = readNumber(object, "anchorX");
    layer.anchorY = readNumber(object, "anchorY");
    const QJsonArray properties = readArray(object, "properties", kAnimationPropertyCount);
    if (properties.size() != kAnimationPropertyCount)
        throwInvalidAuthoring();
    for (int index = 0; index < kAnimationPropertyCount; ++index)
        animationProperty(layer, index) = readAnimatedProperty(properties.at(index));
    layer.rgba = static_cast<std::uint32_t>(readAuthoringInteger(object, "rgba", kMaxRgba));
    layer.text = readString(object, "text");
    layer.fontFamily = readString(object, "fontFamily");
    layer.fontSize = readNumber(object, "fontSize");
    return layer;
}

AnimationComposition readComposition(const QJsonObject& object, int version)
{
    AnimationComposition composition;
    composition.id = readString(object, "id");
    composition.name = readString(object, "name");
    composition.revision = readAuthoringRevision(object);
    composition.durationUs = readAuthoringInteger(object, "durationUs", kMaxTimeUs);
    const std::int64_t fps = readAuthoringInteger(object, "fps", kMaxTimeUs);
    if (fps > kMaxFps)
        throwInvalidAuthoring();
    composition.fps = static_cast<std::int32_t>(fps);
    const QJsonArray layers = readArray(object, "layers", kMaxLayers);
    composition.layers.reserve(static_cast<std::size_t>(layers.size()));
    for (const QJsonValue& layer : layers)
        composition.layers.push_back(readLayer(requireObject(layer), version));
    return composition;
}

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
    for (int index = 0; index < kAnimationPropertyCount; ++index)
        properties.append(writeAnimatedProperty(animationProperty(layer, index)));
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

void throwInvalidAuthoring()
{
    throw std::runtime_error("Invalid Orvane animation authoring data.");
}

std::int64_t readAuthoringInteger(const QJsonObject& object, const char* key, std::int64_t maximum)
{
    return readWhole(field(object, key), 0.0, static_cast<double>(maximum));
}

std::uint64_t readAuthoringRevision(const QJsonObject& object)
{
    const QJsonValue value = field(object, "revision");
    if (!value.isString())
        throwInvalidAuthoring();
    const std::string digits = value.toString().toStdString();
    std::uint64_t revision = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, revision);
    // Only the canonical form: formatting the number back must give the same text.
    if (error != std::errc{} || stop != end || revision == 0 || std::to_string(revision) != digits)
        throwInvalidAuthoring();
    return revision;
}

QJsonObject writeAnimatedProperty(const AnimatedProperty& property)
{
    QJsonArray keys;
    for (const AnimationKeyframe& key : property.keys)
        keys.append(QJsonArray{static_cast<double>(key.timeUs), key.value, static_cast<double>(key.interpolation)});
    return QJsonObject{{QStringLiteral("value"), property.value}, {QStringLiteral("keys"), keys}};
}

AnimatedProperty readAnimatedProperty(const QJsonValue& value)
{
    const QJsonObject object = requireObject(value);
    AnimatedProperty property;
    property.value = readNumber(object, "value");
    const QJsonArray keys = readArray(object, "keys", kMaxKeys);
    property.keys.reserve(static_cast<std::size_t>(keys.size()));
    for (const QJsonValue& entry : keys) {
        if (!entry.isArray())
            throwInvalidAuthoring();
        const QJsonArray key = entry.toArray();
        if (key.size() != 3)
            throwInvalidAuthoring();
        AnimationKeyframe keyframe;
        keyframe.timeUs = readWhole(key.at(0), -static_cast<double>(kMaxTimeUs), static_cast<double>(kMaxTimeUs));
        keyframe.value = readNumber(key.at(1));
        keyframe.interpolation = static_cast<std::uint32_t>(readWhole(key.at(2), 0.0, 2.0));
        property.keys.push_back(keyframe);
    }
    return property;
}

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

AnimationAuthoring readAnimationAuthoring(const QJsonObject& object)
{
    const double versionNumber = readNumber(object, "version");
    if (versionNumber != 1.0 && versionNumber != 2.0)
        throwInvalidAuthoring();
    const int version = static_cast<int>(versionNumber);
    const QJsonArray assets = readArray(object, "assets", kMaxAssets);
    const QJsonArray compositions = readArray(object, "compositions", kMaxCompositions);

    AnimationAuthoring authoring;
    authoring.assets.reserve(static_cast<std::size_t>(assets.size()));
    for (const QJsonValue& asset : assets)
        authoring.assets.push_back(readAsset(requireObject(asset), version));
    authoring.compositions.reserve(static_cast<std::size_t>(compositions.size()));
    for (const QJsonValue& composition : compositions)
        authoring.compositions.push_back(readComposition(requireObject(composition), version));

    if (const std::optional<std::string> error = validateAnimationAuthoring(authoring))
        throw std::runtime_error(*error);
    return authoring;
}

QJsonValue writeCaptureSource(const std::optional<AnimationCaptureSource>& source)
{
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

std::optional<AnimationCaptureSource> readCaptureSource(const QJsonValue& value)
{
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    const QJsonObject object = requireObject(value);
    AnimationCaptureSource source;
    const std::int64_t fps = readAuthoringInteger(object, "fps", kMaxTimeUs);
    source.compositionId = readString(object, "compositionId");
    source.mappingSignature = readString(object, "mappingSignature");
    source.revision = readAuthoringRevision(object);
    source.firstUs = readAuthoringInteger(object, "firstUs", kMaxTimeUs);
    source.endUs = readAuthoringInteger(object, "endUs", kMaxTimeUs);
    source.manuallyEdited = readBool(object, "manuallyEdited");
    if (source.compositionId.empty() || source.compositionId.size() > kMaxCompositionIdBytes
        || source.mappingSignature.size() != kSignatureBytes || source.firstUs >= source.endUs || fps < 1
        || fps > kMaxFps)
        throwInvalidAuthoring();
    source.fps = static_cast<std::int32_t>(fps);
    return source;
}

} // namespace orvane
