#pragma once

#include "sound/SoundDevice.h"

#include <QList>
#include <QObject>

namespace orvane {

// What the sound server offers, as the sound connection last listed it (empty while no server
// answers). Inputs are recording sources other than the monitors of outputs.
struct SoundDeviceList {
    QList<SoundDevice> inputs;
    QList<SoundDevice> outputs;
    SoundDevice defaultInput;  // null when there are no inputs
    SoundDevice defaultOutput; // null when there are no outputs
    friend bool operator==(const SoundDeviceList&, const SoundDeviceList&) = default;
};

// The devices of the sound server, followed live: the sound connection lists them again at every
// change the server reports, and after it found a server that came back or started late. Reading
// them never waits on the server. Make and use on the GUI thread.
class SoundDevices : public QObject {
    Q_OBJECT

public:
    // Starts the sound connection when nothing has yet.
    explicit SoundDevices(QObject* parent = nullptr);

    // The last list; empty before the connection first answered. Starts the connection too.
    static SoundDeviceList current();
    static QList<SoundDevice> audioInputs() { return current().inputs; }
    static QList<SoundDevice> audioOutputs() { return current().outputs; }
    static SoundDevice defaultAudioInput() { return current().defaultInput; }

Q_SIGNALS:
    void audioInputsChanged();
    void audioOutputsChanged();
};

// The server's default output as last listed (null while none is known), for a player about to
// play. The connection lists the devices as soon as it starts; only the first call in the process
// waits for that answer, and at most kAskOutputMs (a server that answers at all answers sooner).
inline constexpr int kAskOutputMs = 500;
SoundDevice defaultAudioOutput();

// The sound connection's side: a new list of the server's devices. Sound thread.
void publishSoundDevices(const SoundDeviceList& devices);

} // namespace orvane
