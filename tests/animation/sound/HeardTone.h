#pragma once

// What a tone recorded from the sink tells: where it fell silent, and, for a tone whose right
// channel grows louder along the timeline while its left stays, where in the timeline each moment
// of what was heard lies.

#include "../SoundTestMedia.h"

#include <QDir>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace orvane::test {

// A run of silence inside a tone: its first frame and its length.
struct ToneGap {
    std::size_t at;
    std::size_t frames;
};

// The runs of silence of more than a millisecond inside `sounding` (interleaved stereo at `rate`,
// from its first loud frame on; a sine is near zero for a few frames at each crossing); silence
// after the last loud frame is the end, not a gap.
inline std::vector<ToneGap> gapsIn(const std::vector<float>& sounding, int rate)
{
    std::vector<ToneGap> gaps;
    std::size_t run = 0;
    for (std::size_t frame = 0; frame < sounding.size() / 2; ++frame) {
        if (std::abs(sounding[2 * frame]) < 0.02f) {
            ++run;
            continue;
        }
        if (run > static_cast<std::size_t>(rate / 1000))
            gaps.push_back({frame - run, run});
        run = 0;
    }
    return gaps;
}

// The pitch of the left channel of `heard` (interleaved stereo at `rate`) as it goes along the time:
// its rising zero crossings counted from the first to the last. Unlike the period of the tone, it
// counts a jump of the sound or a pause in it too. 0 with fewer than two crossings.
inline double pitchAlongTime(std::span<const float> heard, int rate)
{
    double first = -1;
    double last = -1;
    std::size_t rises = 0;
    for (std::size_t frame = 1; 2 * frame < heard.size(); ++frame) {
        const double before = heard[2 * (frame - 1)];
        const double now = heard[2 * frame];
        if (before >= 0 || now < 0)
            continue;
        const double at = static_cast<double>(frame - 1) + before / (before - now);
        first = rises == 0 ? at : first;
        last = at;
        ++rises;
    }
    return rises < 2 ? 0 : static_cast<double>(rises - 1) * rate / (last - first);
}

// A 440 Hz tone as long as a timeline of `seconds`, at 0.3 on the left; on the right it grows from
// `rightFrom` to `rightTo` along the timeline.
struct TimelineTone {
    double seconds;
    double rightFrom = 0.05;
    double rightTo = 0.3;

    QString write(const QDir& folder, const QString& name) const
    {
        return makeFloatWave(folder, name, QStringLiteral("0.3*sin(2*PI*440*t)"),
                             QStringLiteral("(%1+%2*t/%3)*sin(2*PI*440*t)").arg(rightFrom).arg(rightTo - rightFrom).arg(seconds),
                             seconds);
    }

    // Where in the timeline the sound heard in frames [from, to) of `heard` (interleaved stereo)
    // was, in seconds: the right channel's level against the left's. Negative when it was silent.
    double timelineIn(const std::vector<float>& heard, std::size_t from, std::size_t to) const
    {
        double left = 0;
        double right = 0;
        for (std::size_t frame = from; frame < to && 2 * frame + 1 < heard.size(); ++frame) {
            left += static_cast<double>(heard[2 * frame]) * heard[2 * frame];
            right += static_cast<double>(heard[2 * frame + 1]) * heard[2 * frame + 1];
        }
        if (to <= from || left < 1e-4 * static_cast<double>(to - from))
            return -1;
        const double level = 0.3 * std::sqrt(right / left);
        return seconds * (level - rightFrom) / (rightTo - rightFrom);
    }

    // Where in the timeline the sound heard in the 5 ms before frame `end` was.
    double timelineBefore(const std::vector<float>& heard, std::size_t end, int rate) const
    {
        return timelineIn(heard, end - std::min(end, static_cast<std::size_t>(rate / 200)), end);
    }
};

} // namespace orvane::test
