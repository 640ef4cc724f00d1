#include "output/Microphone.h"

#include "animation/AudioSystem.h"

#include <QAudioSource>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace orvane {

MicrophonePermission microphonePermission()
{
    return MicrophonePermission::Granted;
}

void requestMicrophonePermission(QObject* context, std::function<void(MicrophonePermission)> answer)
{
    auto reply = [answer = std::move(answer)] { answer(microphonePermission()); };
    if (context != nullptr)
        QTimer::singleShot(0, context, std::move(reply));
    else
        QTimer::singleShot(0, std::move(reply));
}

bool isUsableMicrophoneFormat(const QAudioFormat& format)
{
    if (format.sampleRate() < 1 || format.channelCount() < 1)
        return false;
    switch (format.sampleFormat()) {
    case QAudioFormat::UInt8:
    case QAudioFormat::Int16:
    case QAudioFormat::Int32:
    case QAudioFormat::Float:
        return true;
    default:
        return false;
    }
}

std::vector<float> microphoneSamples(const QAudioFormat& format, QByteArrayView bytes)
{
    if (!isUsableMicrophoneFormat(format))
        return {};
    const auto sampleBytes = static_cast<qsizetype>(format.bytesPerSample());
    const auto frameBytes = static_cast<qsizetype>(format.bytesPerFrame());
    const qsizetype usable = bytes.size() - bytes.size() % frameBytes;
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(usable / sampleBytes));
    for (qsizetype offset = 0; offset < usable; offset += sampleBytes)
        samples.push_back(std::clamp(format.normalizedSampleValue(bytes.data() + offset), -1.0f, 1.0f));
    return samples;
}

struct MicrophoneCapture::Shared {
    QObject* owner = nullptr; // outlives the capture
    std::function<void(const std::vector<float>&)> samples;
    std::function<void(bool)> failed;
    // Held while something is posted to the owner, so that the capture cannot close, and its owner
    // go, meanwhile.
    std::mutex mutex;
    std::atomic<bool> closed = false;
    QObject* host = nullptr; // on the sound thread only
};

namespace {

// The source and its reading, on the sound thread.
class MicrophoneHost final : public QObject {
public:
    MicrophoneHost(std::shared_ptr<MicrophoneCapture::Shared> shared, const QAudioDevice& device,
                   const QAudioFormat& format, QObject* parent)
        : QObject(parent), shared_(std::move(shared)), format_(format), source_(new QAudioSource(device, format, this))
    {
        shared_->host = this;
        input_ = source_->start();
        if (input_ == nullptr || isFailedAudioState(source_->error())) {
            fail(false);
            return;
        }
        connect(input_, &QIODevice::readyRead, this, &MicrophoneHost::read);
        connect(source_, &QAudioSource::stateChanged, this, [this] {
            if (isFailedAudioState(source_->error()))
                fail(true);
        });
    }

    ~MicrophoneHost() override
    {
        if (shared_->host == this)
            shared_->host = nullptr;
    }

private:
    void read()
    {
        // Qt's PulseAudio input tells no bytesAvailable(): whatever it has is read, and a partial
        // frame waits for the rest.
        pending_ += input_->readAll();
        const qsizetype frameBytes = format_.bytesPerFrame();
        const qsizetype whole = pending_.size() - pending_.size() % frameBytes;
        if (whole <= 0 || shared_->closed)
            return;
        std::vector<float> samples = microphoneSamples(format_, QByteArrayView(pending_).first(whole));
        pending_.remove(0, whole);
        if (!samples.empty())
            toOwner([samples = std::move(samples)](MicrophoneCapture::Shared& shared) { shared.samples(samples); });
    }

    void fail(bool opened)
    {
        if (failed_)
            return;
        failed_ = true;
        toOwner([opened](MicrophoneCapture::Shared& shared) { shared.failed(opened); });
    }

    template <typename Call>
    void toOwner(Call call)
    {
        const std::lock_guard lock(shared_->mutex);
        if (shared_->closed)
            return;
        // Checked again on arrival: the capture may have closed meanwhile.
        QMetaObject::invokeMethod(
            shared_->owner,
            [shared = shared_, call = std::move(call)] {
                if (!shared->closed)
                    call(*shared);
            },
            Qt::QueuedConnection);
    }

    std::shared_ptr<MicrophoneCapture::Shared> shared_;
    QAudioFormat format_;
    QAudioSource* source_;
    QIODevice* input_ = nullptr;
    QByteArray pending_;
    bool failed_ = false;
};

} // namespace

MicrophoneCapture::MicrophoneCapture(const QAudioDevice& device, const QAudioFormat& format, QObject* owner,
                                     std::function<void(const std::vector<float>&)> samples,
                                     std::function<void(bool opened)> failed)
    : shared_(std::make_shared<Shared>())
{
    shared_->owner = owner;
    shared_->samples = std::move(samples);
    shared_->failed = std::move(failed);
    QObject* room = audioSystemRoom();
    QMetaObject::invokeMethod(
        room,
        [shared = shared_, device, format, room] {
            if (!shared->closed)
                new MicrophoneHost(shared, device, format, room);
        },
        Qt::QueuedConnection);
}

MicrophoneCapture::~MicrophoneCapture()
{
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
    }
    QMetaObject::invokeMethod(
        audioSystemRoom(), [shared = shared_] { delete shared->host; }, Qt::QueuedConnection);
}

} // namespace orvane
