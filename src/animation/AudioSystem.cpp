/*
 * Runs device queries on a dedicated sound thread and hands their answers to the GUI thread. One
 * lazily made object queues work to the thread's room object; each look stores its result under
 * the mutex, then either wakes a caller waiting for the output or posts the inputs back for the
 * watchers. Otherwise the GUI thread reads the last stored answer. The destructor stops the
 * thread, and the last step of the process takes a different path if the system was ever made.
 */
#include "animation/AudioSystem.h"

#include "model/PoolShutdown.h"

#include <QCoreApplication>
#include <QMediaDevices>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace orvane {

namespace {

std::atomic<bool> soundSystemMade = false;

using InputsAnswer = std::function<void(const QList<QAudioDevice>&, const QAudioDevice&)>;

// Lives on the GUI thread and owns the sound thread; goes with the application.
class AudioSystem : public QObject {
public:
    explicit AudioSystem(QObject* parent) : QObject(parent), thread_(new QThread)
    {
        soundSystemMade = true;
        thread_->setObjectName(QStringLiteral("AudioSystem"));
        // Made without a parent, as an object with a parent cannot be moved to another thread.
        room_ = new QObject;
        room_->moveToThread(thread_);
        // Qt still carries out this deletion on the ending thread, so the room's children go there
        // too.
        connect(thread_, &QThread::finished, room_, &QObject::deleteLater);
        thread_->start();
        // The first use of Qt's device list connects to the sound server, and the connection
        // stays with the thread that made it.
        QMetaObject::invokeMethod(
            room_,
            [this] {
                auto* devices = new QMediaDevices(room_);
                connect(devices, &QMediaDevices::audioInputsChanged, room_, [this] { lookAtInputs(); });
                connect(devices, &QMediaDevices::audioOutputsChanged, room_, [this] { lookAtOutput(); });
                lookAtOutput();
                lookAtInputs();
            },
            Qt::QueuedConnection);
    }

    ~AudioSystem() override
    {
        thread_->quit();
        // Destroying a thread that still runs would abort the program: one caught in a stalled
        // server is left to the process's end.
        if (thread_->wait(kAudioSystemStopWaitMs))
            delete thread_;
    }

    QObject* room() const { return room_; }

    void refreshInputs()
    {
        QMetaObject::invokeMethod(room_, [this] { lookAtInputs(); }, Qt::QueuedConnection);
    }

    QAudioDevice defaultOutput()
    {
        std::unique_lock lock(mutex_);
        // One look serves every call made until it answers, so frequent callers do not pile up
        // work.
        if (!askingOutput_) {
            askingOutput_ = true;
            QMetaObject::invokeMethod(room_, [this] { lookAtOutput(); }, Qt::QueuedConnection);
        }
        if (!waitedForOutput_) {
            waitedForOutput_ = true;
            // Waiting releases the mutex, which the sound thread needs to store its answer; after
            // 500 ms without one, a null device is returned.
            outputAnswer_.wait_for(lock, std::chrono::milliseconds(kAskOutputMs), [this] { return outputAnswered_; });
        }
        return lastOutput_;
    }

    void watchInputs(QObject* receiver, InputsAnswer answer)
    {
        // A copy is stored, since the original may be moved into the timer below.
        watchers_.push_back({receiver, answer});
        bool known = false;
        QList<QAudioDevice> inputs;
        QAudioDevice defaultInput;
        {
            const std::lock_guard lock(mutex_);
            known = inputsKnown_;
            inputs = inputs_;
            defaultInput = defaultInput_;
        }
        // The timer defers the answer until after this call and drops it if the receiver goes
        // first. With no inputs known yet, the first look tells the new watcher.
        if (known)
            QTimer::singleShot(0, receiver, [answer = std::move(answer), inputs, defaultInput] {
                answer(inputs, defaultInput);
            });
    }

private:
    struct Watcher {
        QPointer<QObject> receiver;
        InputsAnswer answer;
    };

    // On the sound thread.
    void lookAtOutput()
    {
        // Asked before taking the mutex, so a stalled server cannot hold up the GUI thread on the
        // lock.
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        {
            const std::lock_guard answer(mutex_);
            lastOutput_ = device;
            askingOutput_ = false;
            outputAnswered_ = true;
        }
        outputAnswer_.notify_all();
    }

    void lookAtInputs()
    {
        const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
        const QAudioDevice defaultInput = inputs.isEmpty() ? QAudioDevice() : QMediaDevices::defaultAudioInput();
        {
            const std::lock_guard lock(mutex_);
            inputs_ = inputs;
            defaultInput_ = defaultInput;
            inputsKnown_ = true;
        }
        // Queued to this object's own thread, because the watcher list is used without a lock.
        QMetaObject::invokeMethod(
            this, [this, inputs, defaultInput] { handOutInputs(inputs, defaultInput); }, Qt::QueuedConnection);
    }

    void handOutInputs(const QList<QAudioDevice>& inputs, const QAudioDevice& defaultInput)
    {
        std::erase_if(watchers_, [](const Watcher& watcher) { return watcher.receiver.isNull(); });
        // A receiver may start watching, or go, while it is told.
        const std::vector<Watcher> watchers = watchers_;
        for (const Watcher& watcher : watchers) {
            // Checked again, as an earlier watcher's answer may have destroyed this receiver.
            if (!watcher.receiver.isNull())
                watcher.answer(inputs, defaultInput);
        }
    }

    QThread* thread_;
    QObject* room_;
    std::vector<Watcher> watchers_; // GUI thread only
    std::mutex mutex_;
    std::condition_variable outputAnswer_;
    // Guarded by the mutex:
    QAudioDevice lastOutput_;
    bool askingOutput_ = false;
    bool outputAnswered_ = false;
    bool waitedForOutput_ = false;
    QList<QAudioDevice> inputs_;
    QAudioDevice defaultInput_;
    bool inputsKnown_ = false;
};

AudioSystem& audioSystem()
{
    // The application object is the parent and destroys the system, so it must exist at the first
    // call.
    static AudioSystem* const system = new AudioSystem(QCoreApplication::instance());
    return *system;
}

} // namespace

QObject* audioSystemRoom() { return audioSystem().room(); }

QAudioDevice defaultAudioOutput() { return audioSystem().defaultOutput(); }

void watchAudioInputs(QObject* receiver, InputsAnswer answer)
{
    audioSystem().watchInputs(receiver, std::move(answer));
}

bool isFailedAudioState(QAudio::Error error)
{
    // An underrun is left out: the stream can go on after it.
    return error == QAudio::OpenError || error == QAudio::IOError || error == QAudio::FatalError;
}

void refreshAudioInputs() { audioSystem().refreshInputs(); }

int leaveProcess(int code)
{
    awaitEndedPoolThreads();
    if (soundSystemMade) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

} // namespace orvane
