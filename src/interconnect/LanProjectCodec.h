#pragma once

// The project documents of the LAN channel: the patch between two snapshots, applying a received
// patch, validating every snapshot sent or received, and asset references in a comparable form.
// Snapshots are {"project": the native project form}; patches are JSON Patch arrays restricted to
// "add", "replace", "remove" and "test" below "/project/". Pure functions: no state, no files, no
// sockets; reentrant on any thread.
//
// The working forms are LanProjectDocument and parsed text: at the live-sync bound of 2 MiB a Qt
// tree costs tens of milliseconds to build, walk or serialise. The QJsonObject forms convert and
// call them.

#include "interconnect/CompactJson.h"
#include "interconnect/LanProjectDocument.h"
#include "storage/JsonView.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <string>
#include <string_view>

namespace orvane {

inline constexpr qsizetype kLanSnapshotMaxBytes = 0x200000;   // compact UTF-8 text
inline constexpr int kLanSnapshotMaxDepth = 64;               // the document object is at depth 0
inline constexpr qint64 kLanSnapshotMaxValues = 0x100001;     // every value, the document included
inline constexpr int kLanPatchMaxOperations = 128;
inline constexpr qsizetype kLanPatchMaxBytes = 0xC000;        // compact UTF-8 text of the array
inline constexpr int kLanPatchMaxPathTokens = 64;             // the leading "project" included
inline constexpr qsizetype kLanLargeSnapshotBytes = 0x40000;  // from here checks share threads

// RFC 6901: "~" as "~0", then "/" as "~1".
QString escapeJsonPointerToken(QString key);
std::string escapeJsonPointerToken(std::string_view utf8Key);

// The structural guard: depth at most 64, at most 1,048,577 values counted in `counter`, no member
// named "__proto__", "prototype" or "constructor".
bool checkJsonStructure(const JsonView& value, int depth, qint64& counter);

// Operations of one patch, written as compact text while they are found.
class JsonPatchText {
public:
    int operations() const { return operations_; }
    // Whether the text has passed the patch limits; nothing more is then worth writing.
    bool overLimits() const { return operations_ > kLanPatchMaxOperations || text_.size() + 1 > kLanPatchMaxBytes; }

    void remove(std::string_view path);
    void add(std::string_view path, const JsonView& value) { write("add", path, value); }
    void replace(std::string_view path, const JsonView& value) { write("replace", path, value); }
    // "[...]"
    QByteArray take();

private:
    void write(std::string_view op, std::string_view path, const JsonView& value);
    void append(const QByteArray& operation);

    QByteArray text_ = QByteArrayLiteral("[");
    int operations_ = 0;
    JsonMemberScratch scratch_;
};

// Appends the operations that turn `previous` into `next` at `path` (escaped tokens, UTF-8):
// members removed first, then the members of `next` in key order, each added or diffed; arrays of
// equal length element by element, anything else replaced whole. The walk stops once the patch is
// over its limits. Walks both values once, whatever their depth.
void diffJsonValue(const JsonView& previous, const JsonView& next, const std::string& path,
                   JsonPatchText& operations);

// The patch (compact text) that turns previous."project" into next."project"; empty when there is
// nothing to send: no difference, or more than 128 operations or 49,152 bytes.
QByteArray diffProjectDocuments(const LanProjectDocument& previous, const LanProjectDocument& next);
QJsonArray diffProjectDocuments(const QJsonObject& previous, const QJsonObject& next);

// Applies `patch` to the base (which stays as it is) and validates the outcome. `result` gets the
// patched document once every operation applied, before the validation. On failure `error` (when
// given) gets the first failure's text; it is left alone on success.
bool applyProjectPatch(const LanProjectDocument& base, const JsonView& patch, const QJsonArray& references,
                       LanProjectDocument& result, QString* error);
bool applyProjectPatch(const QJsonObject& base, const QJsonArray& patch, const QJsonArray& references,
                       QJsonObject& result, QString* error);

// Whether a snapshot may be sent or taken: its size and structure, its versions, the pinned asset
// references, the media paths of its assets, and a native read of its project.
bool validateLanProjectSnapshot(const LanProjectDocument& document, const QJsonArray& references, QString* error);
// The same checks but the size of the compact text, for a caller that checks that size itself
// (the failure text is the structure's), while the text is still being made. `large` runs the
// structure guard on another thread beside the rest; the caller keeps `root`'s document alive.
bool validateLanProjectDocument(const JsonView& root, const QJsonArray& references, QString* error, bool large);
bool validateLanProjectSnapshot(const QJsonObject& document, const QJsonArray& references, QString* error);

// Each reference reduced to "asset_id", "version_id", "purpose", "component" and
// "authoring_asset_id" (those it has), in the same order.
QJsonArray normalizeReferences(const QJsonArray& references);

} // namespace orvane
