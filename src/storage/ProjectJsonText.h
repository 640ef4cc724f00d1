#pragma once

// The project's JSON forms written straight from the model as text. Each function produces
// exactly the bytes that QJsonDocument::toJson gives for the object its QJsonObject counterpart
// builds (writeProjectJson, writeAnimationAuthoring, writeCaptureSource, ...), without building
// that object: on large designs the tree and its serialisation were most of a save.

#include "model/ProjectDocument.h"
#include "storage/JsonWriter.h"

#include <QByteArray>
#include <QJsonArray>
#include <QString>

#include <optional>

namespace orvane {

struct AnimationAuthoring;
struct AnimationCaptureSource;

// QJsonDocument(writeProjectJson(document, includeTimeline)).toJson(format).
QByteArray writeProjectJsonText(const ProjectDocument& document, bool includeTimeline, JsonFormat format);

// The compact text of the container's design object: writeProjectJson(document, false) whose
// "animationAuthoring" member is makeAuthoringPathsRelative(authoring, containerPath).
QByteArray writeContainerDesignText(const ProjectDocument& document, const QString& containerPath);

// QJsonDocument(writeAnimationAuthoring(authoring)).toJson(format).
QByteArray writeAnimationAuthoringText(const AnimationAuthoring& authoring, JsonFormat format);

// The container's whole index object as compact text, as the container save serialises it:
// {"blocks", "codec", "design", "effects", "format", "lampIds", "version"}, with the design of
// writeContainerDesignText and the given block and effect arrays.
QByteArray writeContainerIndexText(const ProjectDocument& document, const QString& containerPath,
                                   const QJsonArray& blocks, const QJsonArray& effects);

// Building blocks: each writes one value at the writer's current position.
void writeProjectJson(JsonWriter& writer, const ProjectDocument& document, bool includeTimeline);
void writeContainerDesign(JsonWriter& writer, const ProjectDocument& document, const QString& containerPath);
// The LampId of every line lamp in line order, as decimal strings (the index's "lampIds").
void writeContainerLampIds(JsonWriter& writer, const ProjectDocument& document);
void writeAnimationAuthoring(JsonWriter& writer, const AnimationAuthoring& authoring);
void writeCaptureSource(JsonWriter& writer, const std::optional<AnimationCaptureSource>& source);
void writeLightPointJson(JsonWriter& writer, const LightPoint& point);

} // namespace orvane
