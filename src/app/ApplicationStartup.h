#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QApplication;
class QGuiApplication;
class QObject;
class QPalette;
class QWidget;

namespace orvane {

class Prompter;

inline constexpr const char* kSmokeTestArgument = "--smoke-test";
inline constexpr const char* kWindowIconResource = ":/orvane/OrvaneLogoBlue.png";
inline constexpr const char* kStyleSheetResource = ":/orvane/ApplicationStyle.qss";

// Organisation, domain, application name and version; they also key the settings store.
void setApplicationIdentity();

// The dark palette behind the style sheet: window, base, text, button and disabled colours.
QPalette darkApplicationPalette();

// Window icon, the Fusion style, the dark palette and the dark application style sheet. A missing
// resource or style leaves the application's defaults.
void applyApplicationLook(QApplication& application);

// True when one argument is exactly "--smoke-test".
bool hasSmokeTestArgument(const QStringList& arguments);

// Presence-first quit: when a presence controller lives under the window, closing the last window
// runs its shutdown and its exitReady quits, instead of quitting at once. False when there is none
// (the application then quits on the last window as usual).
bool wirePresenceQuit(QGuiApplication& application, QObject& window);

// Calls `shown` once the window's first frame is on screen: its first paint is flushed and the
// OpenGL canvas in it, if any, has swapped its first frame. Made before the window is shown.
void watchFirstFrame(QWidget& window, std::function<void()> shown);

// Runs `body`; an escaping exception is shown as "Orvane fatal error" and gives exit code 1.
int runWithFatalErrorGuard(const std::function<int()>& body, Prompter& prompter);

} // namespace orvane
