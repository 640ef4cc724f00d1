/*
 * Checks the conversion of raw microphone bytes to float samples and the delivery of the
 * permission answer. The conversion runs from one table, where a row gives a format, its bytes and
 * the floats to expect. The permission test drives the Qt event loop by hand, because the answer
 * must arrive after the request has returned and must not arrive once the requesting object is
 * destroyed.
 */
#include "output/Microphone.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace orvane {
namespace {

SoundFormat format(SoundFormat::SampleFormat sampleFormat, int channels = 1, int rate = 48000)
{
    return SoundFormat(rate, channels, sampleFormat);
}

template <typename T>
QByteArray bytesOf(std::initializer_list<T> values)
{
    QByteArray bytes(static_cast<qsizetype>(values.size() * sizeof(T)), Qt::Uninitialized);
    std::memcpy(bytes.data(), values.begin(), values.size() * sizeof(T));
    return bytes;
}

TEST(MicrophoneTest, ConvertsEveryUsableSampleFormatToFloatsOfWholeFrames)
{
    struct Case {
        const char* what;
        SoundFormat format;
        QByteArray bytes;
        std::vector<float> expected;
    };
    // Full scale is held to one: -32768 / 32767 would be about -1.00003, outside the 1e-6
    // tolerance, so -1 has to come out exactly. The stereo row has three 16-bit values, six bytes,
    // and a frame takes four, so two samples remain.
    const Case cases[] = {
        {"unsigned 8-bit", format(SoundFormat::UInt8), bytesOf<quint8>({0, 128, 255}),
         {-1.0f, 1.0f / 127.0f, 1.0f}},
        {"signed 16-bit", format(SoundFormat::Int16), bytesOf<qint16>({-32768, 0, 16384}),
         {-1.0f, 0.0f, 16384.0f / 32767.0f}},
        {"signed 32-bit", format(SoundFormat::Int32), bytesOf<qint32>({std::numeric_limits<qint32>::min(), 0}),
         {-1.0f, 0.0f}},
        {"float", format(SoundFormat::Float), bytesOf<float>({0.25f, -0.75f}), {0.25f, -0.75f}},
        {"a partial stereo frame is left out", format(SoundFormat::Int16, 2), bytesOf<qint16>({0, 16384, 0}),
         {0.0f, 16384.0f / 32767.0f}},
        {"no format", format(SoundFormat::Unknown), bytesOf<qint16>({1, 2}), {}},
        {"no channels", format(SoundFormat::Int16, 0), bytesOf<qint16>({1, 2}), {}},
        {"no rate", format(SoundFormat::Int16, 1, 0), bytesOf<qint16>({1, 2}), {}},
    };
    for (const Case& c : cases) {
        // An empty expected list also marks the format as unusable, so a usable row needs at least
        // one sample.
        EXPECT_EQ(isUsableMicrophoneFormat(c.format), !c.expected.empty()) << c.what;
        const std::vector<float> samples = microphoneSamples(c.format, c.bytes);
        ASSERT_EQ(samples.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < samples.size(); ++i)
            EXPECT_NEAR(samples[i], c.expected[i], 1e-6) << c.what << " sample " << i;
    }
}

TEST(MicrophoneTest, PermissionCountsAsGrantedAndIsAnsweredThroughTheEventLoop)
{
    EXPECT_EQ(microphonePermission(), MicrophonePermission::Granted);

    QObject context;
    std::optional<MicrophonePermission> answer;
    requestMicrophonePermission(&context, [&answer](MicrophonePermission given) { answer = given; });
    EXPECT_FALSE(answer) << "answered before returning";
    QCoreApplication::processEvents();
    EXPECT_EQ(answer, MicrophonePermission::Granted);

    bool called = false;
    auto gone = std::make_unique<QObject>();
    requestMicrophonePermission(gone.get(), [&called](MicrophonePermission) { called = true; });
    // The context dies while its answer is still pending, and processing events afterwards must
    // not run the callback.
    gone.reset();
    QCoreApplication::processEvents();
    EXPECT_FALSE(called) << "answered a requester that is gone";
}

} // namespace
} // namespace orvane
