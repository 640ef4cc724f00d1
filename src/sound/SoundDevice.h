#pragma once

#include "sound/SoundFormat.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

namespace orvane {

// One input or output of the sound server: its name there, what it calls itself for people, and
// the layout it runs at. A default-made device is the null device.
struct SoundDevice {
    QByteArray id;
    QString description;
    SoundFormat preferredFormat;

    bool isNull() const { return id.isEmpty(); }
    friend bool operator==(const SoundDevice&, const SoundDevice&) = default;
};

} // namespace orvane

Q_DECLARE_METATYPE(orvane::SoundDevice)
