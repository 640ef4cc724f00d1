#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

namespace orvane::test {

struct MultipartPart {
    QByteArray name;        // the "name" of its Content-Disposition
    QByteArray fileName;    // its "filename"; null when the part is no file
    QByteArray contentType; // "type/subtype"
    QByteArray body;        // decoded bytes
};

// The parts of a multipart/form-data body, parsed by a MIME library; nothing when the body is
// not multipart or cannot be parsed.
std::optional<QList<MultipartPart>> parseMultipartFormData(const QByteArray& contentType, const QByteArray& body);

// The first part of that name, or null.
const MultipartPart* findPart(const QList<MultipartPart>& parts, QByteArrayView name);

} // namespace orvane::test
