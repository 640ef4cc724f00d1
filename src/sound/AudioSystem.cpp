#include "sound/AudioSystem.h"

#include "model/PoolShutdown.h"
#include "sound/SoundConnection.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>
#include <unistd.h>

namespace orvane {

namespace {

std::atomic<bool> soundSystemMade = false;

// The sound thread feeds the server's streams every few milliseconds: on a machine whose every
// core is busy, a thread of ordinary priority waits its turn for longer than the streams hold, and
// the sound stops and jumps. It asks for the priority the sound server takes for itself; where the
// system allows none (an ordinary user without a nice limit), it runs as before.
constexpr int kSoundThreadNice = -11;

void raiseSoundThreadPriority()
{
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kSoundThreadNice);
}

// Lives on the GUI thread and owns the sound thread; goes with the application.
class AudioSystem : public QObject {
public:
    explicit AudioSystem(QObject* parent) : QObject(parent), thread_(new QThread)
    {
        soundSystemMade = true;
        thread_->setObjectName(QStringLiteral("AudioSystem"));
        room_ = new QObject;
        room_->moveToThread(thread_);
        connect(thread_, &QThread::finished, room_, &QObject::deleteLater);
        thread_->start();
        QMetaObject::invokeMethod(room_, [] { raiseSoundThreadPriority(); }, Qt::QueuedConnection);
        // The devices are listed from the start, so that a window asking for them finds them.
        QMetaObject::invokeMethod(room_, [] { SoundConnection::standard(); }, Qt::QueuedConnection);
    }

    ~AudioSystem() override
    {
        thread_->quit();
        // Nothing on the sound thread waits on the server, so it ends at once; a thread that
        // still runs is left to the process's end rather than destroyed running.
        if (thread_->wait(kAudioSystemStopWaitMs))
            delete thread_;
    }

    QObject* room() const { return room_; }

private:
    QThread* thread_;
    QObject* room_;
};

AudioSystem& audioSystem()
{
    static AudioSystem* const system = new AudioSystem(QCoreApplication::instance());
    return *system;
}

} // namespace

QObject* audioSystemRoom() { return audioSystem().room(); }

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
