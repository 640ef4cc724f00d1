#pragma once

class QObject;

namespace orvane {

// All sound runs on one thread of its own: the connection to the sound server (SoundConnection.h)
// with its streams, driven by a main loop that never waits there, so a server that stalls or
// goes holds neither that thread nor the GUI thread. The thread starts at the first call of any
// function here (or the first use of the devices or a stream) and ends with the application.

// An object that lives on the sound thread; what runs there is its child or its queued call.
QObject* audioSystemRoom();

// How long the end of the program waits for the sound thread to end.
inline constexpr int kAudioSystemStopWaitMs = 3'000;

// The last step of main, after the application object has gone: waits for pool threads that are
// still ending, then returns `code`, unless the sound thread ever ran. Then the process ends here
// at once with `code`, without tearing down the statics: the sound connection is never torn
// down, and a libpulse context freed under a main loop that no thread drives any more may abort.
// Whatever the program saved was closed before, and standard output is flushed.
int leaveProcess(int code);

} // namespace orvane
