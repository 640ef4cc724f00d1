#pragma once

#include "storage/JsonView.h"

#include <QByteArray>
#include <QJsonObject>

#include <memory>

namespace orvane {

// One snapshot document ({"project": the native project form}) as the LAN channel holds it: its
// compact text, parsed once. Measuring, comparing, validating and diffing read the text and its
// parse; Qt's tree, slow to build and to walk at this size, is made only for a caller that hands
// the document on. Immutable, so copies share everything and may cross threads.
class LanProjectDocument {
public:
    LanProjectDocument() = default; // null

    // `compactJson` as QJsonDocument::toJson(Compact) writes it, which the project text writers
    // and compactJson() give. Null unless it parses as an object.
    static LanProjectDocument fromCompactJson(QByteArray compactJson);
    // Any parsed object, rewritten in that form.
    static LanProjectDocument fromView(const JsonView& document);
    static LanProjectDocument fromJsonObject(const QJsonObject& document);
    // An object inside a text already parsed, without parsing it again: `value` lies in
    // `parsed`, which the document keeps, and `compactJson` is compactJson(value). Null unless
    // `value` is an object.
    static LanProjectDocument fromParsedValue(std::shared_ptr<const JsonDocument> parsed, const JsonView& value,
                                              QByteArray compactJson);

    bool isNull() const { return !parsed_; }
    const QByteArray& compactJson() const { return text_; }
    JsonView root() const { return root_; }
    QJsonObject toJsonObject() const;

    friend bool operator==(const LanProjectDocument& a, const LanProjectDocument& b) { return a.text_ == b.text_; }

private:
    QByteArray text_;
    std::shared_ptr<const JsonDocument> parsed_;
    JsonView root_; // in parsed_
};

} // namespace orvane
