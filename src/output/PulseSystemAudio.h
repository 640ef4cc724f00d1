#pragma once

#include "output/SystemAudioCapture.h"

#include <QByteArray>

#include <cstdint>
#include <memory>

namespace orvane {

class SoundCapture;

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
// 10 ms as a stream of the sound connection (SoundCapture.h), on the sound thread: the callbacks
// run there. A server that is missing, goes, or sends nothing for a second is reported; a stop
// never waits on the server.
class PulseSystemAudio final : public SystemAudioCapture {
public:
    // server: a PulseAudio server string; empty takes the program's sound connection.
    explicit PulseSystemAudio(QByteArray server = {});
    ~PulseSystemAudio() override;
    PulseSystemAudio(const PulseSystemAudio&) = delete;
    PulseSystemAudio& operator=(const PulseSystemAudio&) = delete;

    void start(SampleCallback onSamples, StatusCallback onStatus) override;
    void stop() override;

private:
    QByteArray server_;
    std::unique_ptr<SoundCapture> capture_;
};

} // namespace orvane
