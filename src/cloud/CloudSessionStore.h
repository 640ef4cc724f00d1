#pragma once

#include "cloud/DataProtector.h"

#include <QByteArray>
#include <QString>

namespace orvane {

// What a remembered login holds: enough to sign in again without the password.
struct RememberedLogin {
    QString baseUrl;
    QString refreshToken;
    qint64 accountId = 0; // 0 when unknown
};

// The user's choice whether to stay signed in, and the remembered login itself, its refresh token
// protected per user before it touches the disk. Only the owning cloud client calls it, with its
// request lock held. Every error pointer may be null; a given one is emptied first and set only on
// failure.
class CloudSessionStore {
public:
    // An empty folder means "<per-user local application data>/cloud-session"; an empty key file
    // path means the protector's per-user default. Nothing is created yet.
    explicit CloudSessionStore(const QString& folder = {}, const QString& keyFilePath = {});

    const QString& folder() const { return folder_; }
    QString preferencePath() const;
    QString sessionPath() const;

    // True without a preference file; false for one that cannot be read or is not as written.
    bool loadRememberPreference() const;
    // Writes the choice; switching it off also deletes the remembered login.
    bool setRememberPreference(bool remember, QString* error);

    bool save(const RememberedLogin& login, QString* error);
    // False with an empty error when nothing is remembered.
    bool load(RememberedLogin* login, QString* error) const;
    bool clear(QString* error);

private:
    QString folder_;
    DataProtector protector_;
};

// The durable owner-only write of both files: the previous file stays whole until the new one
// has replaced it.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error);

} // namespace orvane
