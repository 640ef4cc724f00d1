/*
 * Holds the last device list behind one mutex and carries news of it from the sound thread to the
 * GUI thread. publishSoundDevices compares a new list with the stored one, replaces it, wakes a
 * caller waiting in defaultAudioOutput and queues the change signals on a hub object. Each
 * SoundDevices relays the hub's signals as its own.
 */
#include "sound/SoundDevices.h"

#include "sound/AudioSystem.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvane {

namespace {

// Tells the SoundDevices of the GUI thread about a new list; lives on that thread.
class DevicesHub : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

Q_SIGNALS:
    void inputsChanged();
    void outputsChanged();
};

// The mutex guards the list and both flags; everListed tells an empty list that was published from
// no answer so far.
struct Known {
    std::mutex mutex;
    std::condition_variable answered;
    SoundDeviceList devices;
    bool everListed = false;
    bool waitedOnce = false;
};

Known& known()
{
    // Never deleted, so a thread that still publishes while the process exits finds the mutex
    // alive.
    static auto* const state = new Known;
    return *state;
}

DevicesHub* hub()
{
    static DevicesHub* const made = [] {
        auto* object = new DevicesHub;
        // The first call may come from a publish on the sound thread, so the hub is moved to the
        // application's thread, where queued calls to it then run.
        if (QCoreApplication* application = QCoreApplication::instance())
            object->moveToThread(application->thread());
        return object;
    }();
    return made;
}

bool sameInputs(const SoundDeviceList& a, const SoundDeviceList& b)
{
    return a.inputs == b.inputs && a.defaultInput == b.defaultInput;
}

bool sameOutputs(const SoundDeviceList& a, const SoundDeviceList& b)
{
    return a.outputs == b.outputs && a.defaultOutput == b.defaultOutput;
}

} // namespace

SoundDevices::SoundDevices(QObject* parent) : QObject(parent)
{
    audioSystemRoom();
    connect(hub(), &DevicesHub::inputsChanged, this, &SoundDevices::audioInputsChanged);
    connect(hub(), &DevicesHub::outputsChanged, this, &SoundDevices::audioOutputsChanged);
}

SoundDeviceList SoundDevices::current()
{
    audioSystemRoom();
    Known& state = known();
    const std::lock_guard lock(state.mutex);
    return state.devices;
}

SoundDevice defaultAudioOutput()
{
    audioSystemRoom();
    Known& state = known();
    std::unique_lock lock(state.mutex);
    if (!state.waitedOnce) {
        // Set before the wait, which releases the lock: a second caller arriving meanwhile returns
        // at once with what is known. On a timeout the stored default, still null, is returned.
        state.waitedOnce = true;
        state.answered.wait_for(lock, std::chrono::milliseconds(kAskOutputMs), [&state] { return state.everListed; });
    }
    return state.devices.defaultOutput;
}

void publishSoundDevices(const SoundDeviceList& devices)
{
    Known& state = known();
    bool inputs = false;
    bool outputs = false;
    {
        const std::lock_guard lock(state.mutex);
        // Compared before the old list is overwritten below.
        inputs = !sameInputs(state.devices, devices);
        outputs = !sameOutputs(state.devices, devices);
        state.devices = devices;
        state.everListed = true;
    }
    state.answered.notify_all();
    // An unchanged list, such as an empty first one, still ended the wait above but sends no
    // signal.
    if (!inputs && !outputs)
        return;
    DevicesHub* target = hub();
    QMetaObject::invokeMethod(
        target,
        [target, inputs, outputs] {
            if (inputs)
                Q_EMIT target->inputsChanged();
            if (outputs)
                Q_EMIT target->outputsChanged();
        },
        Qt::QueuedConnection);
}

} // namespace orvane

#include "SoundDevices.moc"
