#pragma once

#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace orvane::test {

// The settings the program remembers (and those Qt's file dialogs keep) go to a folder of the
// test's own while it runs.
class PrivateSettings {
public:
    PrivateSettings() { QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder_.path()); }
    ~PrivateSettings()
    {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    }
    PrivateSettings(const PrivateSettings&) = delete;
    PrivateSettings& operator=(const PrivateSettings&) = delete;

private:
    QTemporaryDir folder_;
};

} // namespace orvane::test
