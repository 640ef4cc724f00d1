#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace orvane {

// SHA-256 through OpenSSL: on documents of megabytes several times faster than
// QCryptographicHash. Empty in the unlikely case that OpenSSL fails, which matches no digest.
QByteArray sha256(QByteArrayView bytes);
// The same as 64 lower-case hexadecimal digits.
QString sha256Hex(QByteArrayView bytes);

} // namespace orvane
