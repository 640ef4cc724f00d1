#pragma once

#include <QFuture>

namespace orvane {

// Start-up work that needs nothing of the window and runs on the thread pool while the GUI thread
// builds it: the font database (the first text the window measures waits for it otherwise), then
// the TLS backend and the OpenGL driver, loaded by making and dropping one context of the canvas
// format, so that the canvas window finds it loaded when it is shown. Made once the application
// object exists, after the GUI thread's own uses of the dynamic loader that come early.
class StartupWarmUp {
public:
    StartupWarmUp();
    ~StartupWarmUp();
    StartupWarmUp(const StartupWarmUp&) = delete;
    StartupWarmUp& operator=(const StartupWarmUp&) = delete;

    // The platform's OpenGL set-up is not safe against the GUI thread using it at the same time:
    // wait before the first OpenGL window is shown.
    void waitForOpenGL();

private:
    QFuture<void> fonts_;
    QFuture<void> openGl_;
};

} // namespace orvane
