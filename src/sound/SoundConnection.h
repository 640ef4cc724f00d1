#pragma once

#include "sound/SoundDevices.h"
#include "sound/SoundFormat.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/sample.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace orvane {

// One connection to a sound server through libpulse, driven on the sound thread (AudioSystem.h)
// by a main loop turned in short steps that never wait. It never starts a server. When the server
// is not there, goes, or does not answer its greeting in time, it tries again on a timer whose
// step grows to a few seconds, for as long as it lives, so a server that starts after the program
// or comes back however late is found without anyone asking. The standard connection lists the
// server's devices and follows its change events for SoundDevices.
//
// Streams are made on its context while it is ready; when it is lost, libpulse fails every stream
// on it, and new ones go on the next context. Sound thread only.
class SoundConnection final : public QObject {
public:
    // Called after every turn of the main loop while attached.
    class Client {
    public:
        virtual void turn() = 0;

    protected:
        ~Client() = default;
    };

    // The process's connection to the usual server (PULSE_SERVER, then libpulse's defaults), which
    // lists the devices. Never torn down.
    static std::shared_ptr<SoundConnection> standard();
    // A connection to `server` (a libpulse server string), shared while anything holds it; empty
    // gives the standard one.
    static std::shared_ptr<SoundConnection> to(const QByteArray& server);

    SoundConnection(QByteArray server, bool listsDevices);
    // Leaves the server without waiting for it; its streams must have gone first.
    ~SoundConnection() override;
    SoundConnection(const SoundConnection&) = delete;
    SoundConnection& operator=(const SoundConnection&) = delete;

    bool ready() const;
    // The context streams are made on; null between attempts.
    pa_context* context() const { return context_; }
    // A stream wants the server: a connection waiting for its next attempt makes it now, and one
    // whose attempt under way began before fails over to a new one at once. Returns the ticket of
    // the attempt that answers the stream: the one that is ready, the one just made, or the next.
    std::uint64_t hurry();
    // Whether the attempt of `ticket`, or a later one, failed or was lost.
    bool failedSince(std::uint64_t ticket) const { return lastFailed_ >= ticket; }

    void attach(Client* client);
    void detach(Client* client);

private:
    void attempt();
    void lose();
    void pump();
    void schedulePump();
    void becameReady();
    void listDevices();
    void listed();
    template <typename Info, typename Keep>
    void collect(pa_context* context, const Info* info, int last, QList<SoundDevice> SoundDeviceList::*into,
                 Keep keep);

    static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);
    static void onServer(pa_context* context, const pa_server_info* info, void* self);
    static void onSink(pa_context* context, const pa_sink_info* info, int last, void* self);
    static void onSource(pa_context* context, const pa_source_info* info, int last, void* self);

    const QByteArray server_;
    const bool listsDevices_;
    pa_mainloop* const loop_;
    pa_context* context_ = nullptr;
    bool wasReady_ = false;
    bool everAnswered_ = false;
    std::int64_t attemptStartedMs_ = 0;
    int retryMs_;
    std::uint64_t attempts_ = 0;   // serial of the current or last attempt
    std::uint64_t lastFailed_ = 0; // serial of the last attempt that failed or was lost
    bool wanted_ = false;          // a stream waits for an attempt newer than the one under way
    QTimer pump_;
    QTimer retry_;
    QTimer forgetDevices_; // a server away this long has no devices any more
    std::vector<Client*> clients_;
    // The listing under way.
    int pendingLists_ = 0;
    bool listAgain_ = false;
    SoundDeviceList listing_;
    QByteArray defaultSink_;
    QByteArray defaultSource_;
};

// The sample layout libpulse speaks for `format` (native byte order).
pa_sample_spec pulseSampleOf(const SoundFormat& format);

std::int64_t soundClockMs();

} // namespace orvane
