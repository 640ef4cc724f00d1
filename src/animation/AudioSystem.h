#pragma once

#include <QAudio>
#include <QAudioDevice>
#include <QList>

#include <functional>

class QObject;

namespace orvane {

// Every call into Qt's sound back end runs on one thread of its own, which makes its first use
// of the back end: Qt's connection to the sound server then belongs to that thread, so its waits
// on a server that does not answer, and its one attempt to connect again after the server went,
// hold that thread and never the GUI thread. The preview's own connection to the server
// (PulseOutputStream.h) is driven there too. The thread starts at the first call of any function
// here and ends with the application.

// An object that lives on the sound thread; sinks and sources made there are its children.
QObject* audioSystemRoom();

// The system's default audio output last seen (none before the first answer), and asks again.
// The sound thread looks as soon as it starts; only the first call waits for that answer, and at
// most kAskOutputMs (a server that answers at all answers sooner): later ones never wait.
inline constexpr int kAskOutputMs = 500;
QAudioDevice defaultAudioOutput();

// Hands the audio input devices to `answer` on `receiver`'s thread once the sound thread knows
// them, and again after each new look, while `receiver` lives, with the system's default input as
// the sound thread saw it in the same look (null when there are no inputs). Qt 6.4 reports no
// change of the inputs through PulseAudio, so a window asks for a new look (refreshAudioInputs)
// when it matters.
void watchAudioInputs(QObject* receiver,
                      std::function<void(const QList<QAudioDevice>& inputs, const QAudioDevice& defaultInput)> answer);
// Asks the sound thread for the input devices again; the watchers get its answer.
void refreshAudioInputs();

// An error after which a sink or a source plays or records nothing more.
bool isFailedAudioState(QAudio::Error error);

// How long the end of the program waits for the sound thread to leave the sound server.
inline constexpr int kAudioSystemStopWaitMs = 3'000;

// The last step of main, after the application object has gone: waits for pool threads that are
// still ending, then returns `code`, unless the sound thread ever ran. Then the process ends here
// at once with `code`, without tearing down the statics: Qt's sound back end disconnects from the
// server there without holding its main loop's lock (and under a sound thread still caught in a
// stalled server), which libpulse may answer with an abort. Whatever the program saved was closed
// before, and standard output is flushed.
int leaveProcess(int code);

} // namespace orvane
