#pragma once

#include <QAudioDevice>
#include <QList>

#include <functional>

class QObject;

namespace orvane {

// Every call into Qt's sound back end runs on one thread of its own, which makes its first use
// of the back end: Qt's connection to the sound server then belongs to that thread, so its waits
// on a server that does not answer, and its attempts to connect again every few seconds, hold
// that thread and never the GUI thread. The thread starts at the first call of any function here
// and ends with the application.

// An object that lives on the sound thread; sinks and sources made there are its children.
QObject* audioSystemRoom();

// The system's default audio output last seen (none before the first answer), and asks again.
// The sound thread looks as soon as it starts; only the first call waits for that answer, and at
// most kAskOutputMs (a server that answers at all answers sooner): later ones never wait.
inline constexpr int kAskOutputMs = 500;
QAudioDevice defaultAudioOutput();

// Hands the audio input devices to `answer` on `receiver`'s thread once the sound thread knows
// them, and again whenever they change, while `receiver` lives.
void watchAudioInputs(QObject* receiver, std::function<void(const QList<QAudioDevice>&)> answer);

// How long the end of the program waits for the sound thread to leave the sound server.
inline constexpr int kAudioSystemStopWaitMs = 3'000;

// The last step of main, after the application object has gone: waits for pool threads that are
// still ending, then returns `code`, unless the sound thread was still caught in the sound server
// when the application went. Then the process ends here at once with `code`: tearing down the
// statics would destroy Qt's sound back end under that thread, which libpulse answers with an abort.
// Whatever the program saved was closed before.
int leaveProcess(int code);

} // namespace orvane
