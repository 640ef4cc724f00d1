#pragma once

#include <QByteArray>
#include <QColor>
#include <QJsonObject>
#include <QString>

#include <vector>

namespace orvane {

// One lamp of a project preview.
struct PreviewLamp {
    QString id;
    double x = 0.0;
    double y = 0.0;
    double radius = 0.0;
    QColor base;
    qint32 slot = -1; // index into the current pattern's slot ids; -1: none
};

// A project preview document as read in one pass: the lamps straight into their records (a
// document of two million lamps never becomes a JSON tree), every other member as JSON.
struct PreviewDocument {
    QJsonObject root;     // every member but "lamps"
    qsizetype lampCount = 0; // entries of "lamps"; 0 when it is no array
    // The lamps in order while all are valid and at most the limit were read; else empty.
    std::vector<PreviewLamp> lamps;
    // The refusal of the first invalid lamp ("灯点记录无效。", ...); null when none.
    const char* lampError = nullptr;
    double minX = 0.0;
    double minY = 0.0;
    double maxX = 0.0;
    double maxY = 0.0;
};

// Reads `bytes` as one JSON object, taking at most `lampLimit` lamps (more are counted only). False
// when the text is no valid JSON or its top level is no object. The lamps follow the JSON values'
// own reading: a missing or non-numeric "x", "y" or "radius" counts as 0, a non-text "id" as empty.
bool readPreviewDocument(const QByteArray& bytes, qsizetype lampLimit, PreviewDocument& document);

} // namespace orvane
