#pragma once

#include <QByteArray>
#include <QString>

namespace orvane {

// The outcome of protecting or unprotecting: the bytes, or a system error code (errno values;
// EBADMSG when a blob fails its authentication, for example under another user's key).
struct ProtectedBytes {
    QByteArray bytes;
    int errorCode = 0;

    bool ok() const { return errorCode == 0; }
};

// Per-user data protection. On Linux: AES-256-GCM with a 32-byte random key kept in a key file of
// mode 0600 in a folder of mode 0700. Whoever can read that file can read every blob, so this is
// weaker than a protection bound to the user's log-on secret, and a blob moved to another machine
// with the key file stays readable. Blob: version byte, 12-byte nonce, 16-byte tag, ciphertext.
class DataProtector {
public:
    // An empty path means defaultKeyFilePath().
    explicit DataProtector(QString keyFilePath = {});

    // "<per-user local application data>/data-protection/user.key".
    static QString defaultKeyFilePath();
    const QString& keyFilePath() const { return keyFilePath_; }

    // Creates the key file when there is none yet. The description is not kept here (the other
    // platform stores it inside its blob; nothing reads it back).
    ProtectedBytes protect(const QByteArray& plain, const QString& description) const;
    // Never creates a key: without one the answer is ENOENT. The caller wipes the plain bytes
    // with wipeBytes once it has used them.
    ProtectedBytes unprotect(const QByteArray& blob) const;

private:
    QString keyFilePath_;
};

// Overwrites the bytes with zeros (in a way the compiler keeps) and empties the array. The array
// must not share its data, or only this copy is wiped.
void wipeBytes(QByteArray& bytes);

} // namespace orvane
