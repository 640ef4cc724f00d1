#pragma once

#include "model/AnimationModel.h"
#include "model/TimelineEffect.h"
#include "storage/JsonView.h"

#include <QJsonObject>
#include <QJsonValue>

#include <cstdint>
#include <optional>

namespace orvane {

// The animation material of a project as JSON. The writers produce version 2; the strict readers
// accept versions 1 and 2 and throw std::runtime_error ("Invalid Orvane animation authoring
// data." for a structural fault, the model check's own text otherwise). Nothing is half-read.
QJsonObject writeAnimationAuthoring(const AnimationAuthoring& authoring);
AnimationAuthoring readAnimationAuthoring(const QtJsonView& object);
AnimationAuthoring readAnimationAuthoring(const JsonView& object);

// An effect's capture source; none is written as null, and null or a missing value reads as none.
QJsonValue writeCaptureSource(const std::optional<AnimationCaptureSource>& source);
std::optional<AnimationCaptureSource> readCaptureSource(const QtJsonView& value);
std::optional<AnimationCaptureSource> readCaptureSource(const JsonView& value);

// Building blocks of the two codecs.
QJsonObject writeAnimatedProperty(const AnimatedProperty& property);
AnimatedProperty readAnimatedProperty(const QtJsonView& value);
AnimatedProperty readAnimatedProperty(const JsonView& value);
// A whole, non-negative number of at most `maximum` under `key`.
std::int64_t readAuthoringInteger(const QtJsonView& object, const char* key, std::int64_t maximum);
std::int64_t readAuthoringInteger(const JsonView& object, const char* key, std::int64_t maximum);
// "revision": the canonical decimal text of a non-zero unsigned 64-bit value.
std::uint64_t readAuthoringRevision(const QtJsonView& object);
std::uint64_t readAuthoringRevision(const JsonView& object);
[[noreturn]] void throwInvalidAuthoring();

} // namespace orvane
