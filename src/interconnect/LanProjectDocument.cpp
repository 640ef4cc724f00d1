/*
 * Pairs compact JSON text with its parsed root, either by parsing the text or by adopting a view
 * into a document parsed elsewhere. Shared ownership of the parse keeps the root view valid, and
 * input that is no object yields a default document.
 */
#include "interconnect/LanProjectDocument.h"

#include "interconnect/CompactJson.h"

#include <QJsonDocument>

namespace orvane {

LanProjectDocument LanProjectDocument::fromCompactJson(QByteArray compactJson)
{
    auto parsed = std::make_shared<const JsonDocument>(compactJson);
    LanProjectDocument document;
    if (parsed->root().isObject()) {
        document.text_ = std::move(compactJson);
        // Must precede the move below, which leaves `parsed` null.
        document.root_ = parsed->root();
        document.parsed_ = std::move(parsed);
    }
    return document;
}

LanProjectDocument LanProjectDocument::fromParsedValue(std::shared_ptr<const JsonDocument> parsed, const JsonView& value,
                                                       QByteArray compactJson)
{
    LanProjectDocument document;
    // Whether `compactJson` is the text of `value` is not checked; the caller has to pass a
    // matching pair.
    if (parsed && value.isObject()) {
        document.text_ = std::move(compactJson);
        document.root_ = value;
        document.parsed_ = std::move(parsed);
    }
    return document;
}

LanProjectDocument LanProjectDocument::fromView(const JsonView& document)
{
    return document.isObject() ? fromCompactJson(orvane::compactJson(document)) : LanProjectDocument();
}

LanProjectDocument LanProjectDocument::fromJsonObject(const QJsonObject& document)
{
    return fromCompactJson(QJsonDocument(document).toJson(QJsonDocument::Compact));
}

QJsonObject LanProjectDocument::toJsonObject() const
{
    return QJsonDocument::fromJson(text_).object();
}

} // namespace orvane
