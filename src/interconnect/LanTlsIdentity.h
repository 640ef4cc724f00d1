#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

#include <functional>

namespace orvane {

class RsaKeySource;

// The current time in UTC; tests set their own.
using UtcClock = std::function<QDateTime()>;
// Signs a DER TBSCertificate; an empty answer means the signing failed.
using CertificateSigner = std::function<QByteArray(const QByteArray& tbsCertificate)>;

// The LAN listener's TLS identity: a fresh 2048-bit RSA key and a self-signed X.509 v3 certificate
// for it, made for each listening start and never stored. Peers pin the certificate's SHA-256.
struct LanTlsIdentity {
    QSslCertificate certificate; // null on failure
    QSslKey privateKey;          // null on failure
    QString error;               // empty on success (English, never shown)

    // Blocks for one key generation; safe on any thread; never throws.
    static LanTlsIdentity generate();
    static LanTlsIdentity generate(RsaKeySource& source, const UtcClock& clock);

    // 64 lower-case hex digits of the SHA-256 of the certificate's DER encoding.
    QString fingerprint() const;
    // A listener's TLS: this certificate and key, TLS 1.2 or later, any client accepted (the
    // ticket authorises a peer, not its certificate).
    QSslConfiguration listenerConfiguration() const;
};

// The SHA-256 pin of a certificate, as fingerprint() gives it.
QString certificateSha256(const QSslCertificate& certificate);

// DER (X.690): one tag byte, the definite length, the content.
QByteArray derTlv(quint8 tag, const QByteArray& content);
// An INTEGER from unsigned big-endian bytes: leading zeros dropped (one byte stays, empty is 0),
// a zero byte put in front when the top bit is set.
QByteArray derInteger(const QByteArray& bigEndian);

// The self-signed certificate (CN "Orvane LAN", valid from five minutes before the clock's time
// for one calendar year, basic constraints critical without CA, server and client authentication)
// for a PKCS #1 RSAPublicKey. Empty when the signer fails.
QByteArray buildCertificate(const QByteArray& rsaPublicKey, const CertificateSigner& signer,
                            const UtcClock& clock = &QDateTime::currentDateTimeUtc);

} // namespace orvane
