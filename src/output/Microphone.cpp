#include "output/Microphone.h"

#include <QMediaDevices>
#include <QObject>
#include <QTimer>

#include <algorithm>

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

QList<QAudioDevice> recordingMicrophones()
{
    return QMediaDevices::audioInputs();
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

} // namespace orvane
