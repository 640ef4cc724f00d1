#include "sound/SoundConnection.h"

#include <pulse/operation.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace orvane {

namespace {

// Turns of the main loop: often while streams run or an answer is awaited, seldom otherwise
// (only the server's change events come then).
constexpr int kBusyPumpMs = 5;
constexpr int kIdlePumpMs = 100;
// A bound on the rounds of one turn, against a server that floods it.
constexpr int kMaxRounds = 256;
// Waits between attempts, growing after each failed one.
constexpr int kFirstRetryMs = 250;
constexpr int kLastRetryMs = 2'000;
// A server that accepted the socket but has not answered the greeting by then is taken as gone.
constexpr std::int64_t kGreetingLimitMs = 5'000;
// A server that was there and went keeps its devices listed this long, so a quick restart does
// not empty the lists the user chose from.
constexpr int kForgetDevicesMs = 1'500;

SoundFormat::SampleFormat sampleFormatOf(pa_sample_format_t format)
{
    switch (format) {
    case PA_SAMPLE_U8:
        return SoundFormat::UInt8;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
        return SoundFormat::Int16;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
        return SoundFormat::Int32;
    default:
        // The server converts: float loses nothing of the rest.
        return SoundFormat::Float;
    }
}

SoundDevice deviceOf(const char* name, const char* description, const pa_sample_spec& sample)
{
    SoundDevice device;
    device.id = QByteArray(name);
    device.description = QString::fromUtf8(description != nullptr && *description != '\0' ? description : name);
    device.preferredFormat = SoundFormat(static_cast<int>(sample.rate), sample.channels, sampleFormatOf(sample.format));
    return device;
}

SoundDevice chosenOr(const QList<SoundDevice>& devices, const QByteArray& name)
{
    for (const SoundDevice& device : devices) {
        if (device.id == name)
            return device;
    }
    return devices.isEmpty() ? SoundDevice() : devices.first();
}

} // namespace

std::int64_t soundClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

pa_sample_spec pulseSampleOf(const SoundFormat& format)
{
    pa_sample_format_t sample = PA_SAMPLE_FLOAT32NE;
    switch (format.sampleFormat()) {
    case SoundFormat::UInt8:
        sample = PA_SAMPLE_U8;
        break;
    case SoundFormat::Int16:
        sample = PA_SAMPLE_S16NE;
        break;
    case SoundFormat::Int32:
        sample = PA_SAMPLE_S32NE;
        break;
    case SoundFormat::Float:
    case SoundFormat::Unknown:
        break;
    }
    return {sample, static_cast<std::uint32_t>(std::max(format.sampleRate(), 0)),
            static_cast<std::uint8_t>(std::clamp(format.channelCount(), 0, 255))};
}

std::shared_ptr<SoundConnection> SoundConnection::standard()
{
    // Never torn down: the process may end with it connected (AudioSystem.h).
    static auto* const connection = new std::shared_ptr<SoundConnection>(std::make_shared<SoundConnection>(QByteArray(), true));
    return *connection;
}

std::shared_ptr<SoundConnection> SoundConnection::to(const QByteArray& server)
{
    if (server.isEmpty())
        return standard();
    static auto* const others = new std::map<QByteArray, std::weak_ptr<SoundConnection>>;
    std::erase_if(*others, [](const auto& entry) { return entry.second.expired(); });
    std::shared_ptr<SoundConnection> connection = (*others)[server].lock();
    if (!connection) {
        connection = std::make_shared<SoundConnection>(server, false);
        (*others)[server] = connection;
    }
    return connection;
}

SoundConnection::SoundConnection(QByteArray server, bool listsDevices)
    : server_(std::move(server)), listsDevices_(listsDevices), loop_(pa_mainloop_new()), retryMs_(kFirstRetryMs)
{
    connect(&pump_, &QTimer::timeout, this, &SoundConnection::pump);
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &SoundConnection::attempt);
    forgetDevices_.setSingleShot(true);
    connect(&forgetDevices_, &QTimer::timeout, this, [] { publishSoundDevices({}); });
    attempt();
}

SoundConnection::~SoundConnection()
{
    if (context_ != nullptr) {
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_ != nullptr)
        pa_mainloop_free(loop_);
}

bool SoundConnection::ready() const
{
    return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::uint64_t SoundConnection::hurry()
{
    if (context_ == nullptr) {
        retry_.stop();
        attempt();
        return attempts_;
    }
    if (!wasReady_) {
        // It may have begun before the server came back.
        wanted_ = true;
        return attempts_ + 1;
    }
    return attempts_;
}

void SoundConnection::attach(Client* client)
{
    clients_.push_back(client);
    schedulePump();
}

void SoundConnection::detach(Client* client)
{
    std::erase(clients_, client);
}

void SoundConnection::attempt()
{
    if (context_ != nullptr || loop_ == nullptr)
        return;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Orvane");
    ++attempts_;
    attemptStartedMs_ = soundClockMs();
    wasReady_ = false;
    if (context_ == nullptr
        || pa_context_connect(context_, server_.isEmpty() ? nullptr : server_.constData(), PA_CONTEXT_NOAUTOSPAWN,
                              nullptr)
               < 0) {
        lose();
        return;
    }
    schedulePump();
}

void SoundConnection::lose()
{
    const bool hadAnswered = wasReady_;
    if (context_ != nullptr) {
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        // Streams still made on it hold it until they go; they are failed by now.
        pa_context_unref(context_);
        context_ = nullptr;
    }
    wasReady_ = false;
    pendingLists_ = 0;
    listAgain_ = false;
    lastFailed_ = attempts_;
    if (listsDevices_) {
        if (!everAnswered_) {
            everAnswered_ = true; // the first answer: no server
            publishSoundDevices({});
        } else if (hadAnswered && !forgetDevices_.isActive()) {
            forgetDevices_.start(kForgetDevicesMs);
        }
    }
    if (wanted_) {
        wanted_ = false;
        retry_.start(0);
        return;
    }
    retry_.start(retryMs_);
    retryMs_ = std::min(retryMs_ * 2, kLastRetryMs);
    schedulePump();
}

void SoundConnection::schedulePump()
{
    const bool busy = !clients_.empty() || (context_ != nullptr && !wasReady_) || pendingLists_ > 0;
    const int interval = busy ? kBusyPumpMs : kIdlePumpMs;
    if (context_ == nullptr && clients_.empty()) {
        pump_.stop(); // nothing to turn until the next attempt
        return;
    }
    if (!pump_.isActive() || pump_.interval() != interval)
        pump_.start(interval);
}

void SoundConnection::pump()
{
    // Until nothing more has come: a capture places what it read as ending now, which holds only
    // when all that arrived is read. None of the rounds waits.
    for (int round = 0; round < kMaxRounds && pa_mainloop_iterate(loop_, 0, nullptr) > 0; ++round) {
    }
    if (context_ != nullptr) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY && !wasReady_)
            becameReady();
        else if (!PA_CONTEXT_IS_GOOD(state)
                 || (!wasReady_ && soundClockMs() - attemptStartedMs_ > kGreetingLimitMs))
            lose();
    }
    // A client may leave while it turns.
    const std::vector<Client*> clients = clients_;
    for (Client* client : clients) {
        if (std::find(clients_.begin(), clients_.end(), client) != clients_.end())
            client->turn();
    }
    schedulePump();
}

void SoundConnection::becameReady()
{
    wasReady_ = true;
    wanted_ = false;
    retryMs_ = kFirstRetryMs;
    if (!listsDevices_)
        return;
    pa_context_set_subscribe_callback(context_, &SoundConnection::onEvent, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE
                                                          | PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* subscribing = pa_context_subscribe(context_, mask, nullptr, nullptr))
        pa_operation_unref(subscribing);
    listDevices();
}

void SoundConnection::listDevices()
{
    if (!ready())
        return;
    if (pendingLists_ > 0) {
        listAgain_ = true; // after the one under way, which may have missed the change
        return;
    }
    listing_ = {};
    defaultSink_.clear();
    defaultSource_.clear();
    pendingLists_ = 3;
    for (pa_operation* operation : {pa_context_get_server_info(context_, &SoundConnection::onServer, this),
                                    pa_context_get_sink_info_list(context_, &SoundConnection::onSink, this),
                                    pa_context_get_source_info_list(context_, &SoundConnection::onSource, this)}) {
        if (operation != nullptr)
            pa_operation_unref(operation);
        else
            --pendingLists_;
    }
    if (pendingLists_ == 0)
        lose();
}

void SoundConnection::listed()
{
    if (--pendingLists_ > 0)
        return;
    if (listAgain_) {
        listAgain_ = false;
        listDevices();
        return;
    }
    listing_.defaultOutput = chosenOr(listing_.outputs, defaultSink_);
    listing_.defaultInput = chosenOr(listing_.inputs, defaultSource_);
    forgetDevices_.stop();
    everAnswered_ = true;
    publishSoundDevices(listing_);
}

void SoundConnection::onEvent(pa_context* context, pa_subscription_event_type_t, std::uint32_t, void* self)
{
    auto* connection = static_cast<SoundConnection*>(self);
    if (context == connection->context_)
        connection->listDevices();
}

void SoundConnection::onServer(pa_context* context, const pa_server_info* info, void* self)
{
    auto* connection = static_cast<SoundConnection*>(self);
    if (context != connection->context_ || connection->pendingLists_ == 0)
        return;
    if (info != nullptr) {
        connection->defaultSink_ = QByteArray(info->default_sink_name != nullptr ? info->default_sink_name : "");
        connection->defaultSource_ =
            QByteArray(info->default_source_name != nullptr ? info->default_source_name : "");
    }
    connection->listed();
}

// A device of a listing in progress is added to `into` when `keep` says so; the end of the list
// completes that part of the listing.
template <typename Info, typename Keep>
void SoundConnection::collect(pa_context* context, const Info* info, int last, QList<SoundDevice> SoundDeviceList::*into,
                              Keep keep)
{
    if (context != context_ || pendingLists_ == 0)
        return;
    if (last != 0) {
        listed();
        return;
    }
    if (info != nullptr && info->name != nullptr && keep(*info))
        (listing_.*into).append(deviceOf(info->name, info->description, info->sample_spec));
}

void SoundConnection::onSink(pa_context* context, const pa_sink_info* info, int last, void* self)
{
    static_cast<SoundConnection*>(self)->collect(context, info, last, &SoundDeviceList::outputs,
                                                 [](const pa_sink_info&) { return true; });
}

void SoundConnection::onSource(pa_context* context, const pa_source_info* info, int last, void* self)
{
    // What an output plays is no microphone.
    static_cast<SoundConnection*>(self)->collect(context, info, last, &SoundDeviceList::inputs,
                                                 [](const pa_source_info& source) {
                                                     return source.monitor_of_sink == PA_INVALID_INDEX;
                                                 });
}

} // namespace orvane
