#pragma once

#include "output/SystemAudioCapture.h"

#include <QByteArray>

#include <cstdint>
#include <thread>

namespace orvane {

// Fixed codes shown in the failure texts, chosen from the error codes that the same failures
// carry on Windows so that support sees one code for one cause.
inline constexpr std::uint32_t kSystemAudioNoServerCode = 0x88890010;     // audio service not running
inline constexpr std::uint32_t kSystemAudioNoDeviceCode = 0x80070490;     // element not found
inline constexpr std::uint32_t kSystemAudioSetupFailedCode = 0x80004005;  // unspecified failure
inline constexpr std::uint32_t kSystemAudioDisconnectedCode = 0x88890004; // device invalidated

// "系统声音采集不可用（0x%1）。请检查默认播放设备。" and "系统声音设备已断开或采集失败（0x%1）。"
QString systemAudioUnavailableText(std::uint32_t code);
QString systemAudioDisconnectedText(std::uint32_t code);

// The monitor of the default PulseAudio sink, read as 48 kHz stereo float in blocks of about
// 10 ms on a thread of its own. Qt's audio input lists no monitor sources, hence this. Every wait
// on the server is bounded: a stop request ends the thread at once, and a server that sends
// nothing for a second is reported as a disconnect.
class PulseSystemAudio final : public SystemAudioCapture {
public:
    // server: a PulseAudio server string; empty takes the usual one (PULSE_SERVER, then defaults).
    explicit PulseSystemAudio(QByteArray server = {});
    ~PulseSystemAudio() override;
    PulseSystemAudio(const PulseSystemAudio&) = delete;
    PulseSystemAudio& operator=(const PulseSystemAudio&) = delete;

    void start(SampleCallback onSamples, StatusCallback onStatus) override;
    void stop() override;

private:
    QByteArray server_;
    std::jthread thread_;
};

} // namespace orvane
