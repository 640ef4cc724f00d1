#pragma once

// The LAN channel's frames as text: written straight into bytes as QJsonDocument would write the
// frame object, read back from a received text without writing it again when it is already in
// that form, and handed to the WebSocket as a QString. A frame of 1 KiB costs more as a
// QJsonObject than on the wire, and one of 2 MiB more as Qt's UTF-8 decoding than as TLS.

#include "storage/JsonView.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <span>
#include <string_view>

namespace orvane {

// One member of a frame: its key (plain ASCII) and its value as compact JSON text; an empty
// value leaves the member out, as a QJsonObject leaves out an undefined value.
struct LanFrameMember {
    std::string_view key;
    QByteArrayView json;
};

// The object's compact text as QJsonDocument writes it: members in key order. `leading`, when it
// has a value, is written first whatever its key (the one large member of a frame, which the
// channel has always sent first).
QByteArray lanFrameText(std::span<LanFrameMember> members, LanFrameMember leading = {});

// A value as QJsonDocument writes it inside an object; empty for an undefined value.
QByteArray lanValueText(const QJsonValue& value);
// A string value's compact text, quotes and escapes included.
QByteArray lanStringText(std::string_view utf8);

// A UUID written as QUuid writes it without braces, in lower case, and not the null UUID.
bool isCanonicalUuidText(std::string_view text);

// The text of the member `key` of the object `text` (whose parse is `object`), when that text is
// byte for byte what compactJson() writes of the member's value; nothing when it is not, or when
// that cannot be told cheaply (the key written twice or escaped, exponents, long numbers,
// escaped strings). The view lies in `text`.
std::optional<std::string_view> compactMemberText(QByteArrayView text, const JsonView& object, std::string_view key);

// QString::fromUtf8 of `utf8`, with ASCII runs widened eight bytes at a time: Qt 6.4 decodes a
// byte at a time. Text Qt would alter (a leading byte order mark, malformed sequences,
// noncharacters) goes to Qt's decoder, so the result is always Qt's.
QString lanTextFromUtf8(QByteArrayView utf8);

} // namespace orvane
