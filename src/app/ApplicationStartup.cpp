/*
 * Prepares the application around its main window: identity, colours and style, how it quits, when
 * its first frame counts as shown, and what happens to an exception nobody caught. The functions
 * keep no globals of their own and work on Qt's application object. The two that wire the window
 * look their partners up among its children by type, so those children must exist before the call.
 * What has to outlive a call is kept by the connections made in it, in shared pointers copied into
 * their lambdas.
 */
#include "app/ApplicationStartup.h"

#include "cloud/CloudPresenceController.h"
#include "interconnect/InterconnectController.h"
#include "model/Prompter.h"
#include "shell/FirstFrameWatch.h"
#include "shell/LightCanvasWidget.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QPalette>
#include <QPixmap>

#include <exception>
#include <memory>
#include <utility>

namespace orvane {

void setApplicationIdentity()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Orvane"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("orvane.app"));
    QCoreApplication::setApplicationName(QStringLiteral("Orvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral("6.0.4.60"));
}

QPalette darkApplicationPalette()
{
    // The style sheet colours only the widget types it names; everything else (labels, lists,
    // combo boxes, disabled states) takes its colours from this palette, in the sheet's tones.
    QPalette palette;
    const QColor window(0x17, 0x1b, 0x22);
    const QColor panel(0x20, 0x26, 0x30);
    const QColor base(0x11, 0x15, 0x1b);
    const QColor button(0x25, 0x2d, 0x38);
    const QColor text(0xd9, 0xe2, 0xef);
    const QColor brightText(0xe8, 0xee, 0xf7);
    const QColor dimText(0x6b, 0x76, 0x86);
    const QColor highlight(0x13, 0x6b, 0x98);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, panel);
    palette.setColor(QPalette::ToolTipBase, panel);
    palette.setColor(QPalette::ToolTipText, brightText);
    palette.setColor(QPalette::PlaceholderText, dimText);
    palette.setColor(QPalette::Text, brightText);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, brightText);
    palette.setColor(QPalette::BrightText, QColor(0xff, 0x6b, 0x6b));
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(0x47, 0xbd, 0xff));
    palette.setColor(QPalette::Light, QColor(0x3a, 0x46, 0x56));
    palette.setColor(QPalette::Midlight, QColor(0x34, 0x3d, 0x4b));
    palette.setColor(QPalette::Mid, QColor(0x2a, 0x31, 0x3c));
    palette.setColor(QPalette::Dark, QColor(0x0d, 0x10, 0x14));
    palette.setColor(QPalette::Shadow, Qt::black);
    // setColor without a group writes the role for the active, inactive and disabled states alike.
    // The disabled colours therefore come after the general ones; set earlier, they would be
    // overwritten.
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, dimText);
    palette.setColor(QPalette::Disabled, QPalette::Button, window);
    palette.setColor(QPalette::Disabled, QPalette::Base, window);
    palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0x2a, 0x31, 0x3c));
    return palette;
}

void applyApplicationLook(QApplication& application)
{
    // Read as PNG by name: an icon made from the path would try every image plugin on it first.
    const QPixmap icon(QString::fromLatin1(kWindowIconResource), "PNG");
    // The pixmap is null when the resource is missing or does not decode as PNG; the icon set
    // before, if any, then stays.
    if (!icon.isNull())
        application.setWindowIcon(QIcon(icon));
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(darkApplicationPalette());
    QFile sheet(QString::fromLatin1(kStyleSheetResource));
    // If the sheet cannot be opened, the Fusion style and the palette set above still give a dark
    // interface.
    if (sheet.open(QIODevice::ReadOnly))
        application.setStyleSheet(QString::fromUtf8(sheet.readAll()));
}

bool hasSmokeTestArgument(const QStringList& arguments)
{
    // The whole argument has to match, case included: "--Smoke-Test" and "--smoke-test=1" both
    // give false.
    return arguments.contains(QString::fromLatin1(kSmokeTestArgument), Qt::CaseSensitive);
}

bool wirePresenceQuit(QGuiApplication& application, QObject& window)
{
    auto* presence = window.findChild<CloudPresenceController*>();
    if (!presence)
        return false;
    // Qt's own quit would end the event loop as the last window closes, before the shutdown could
    // report back. It is turned off only once a controller is found, so a false result leaves Qt's
    // behaviour as it was.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // The instance's presence report and the interconnect's goodbye go out together, each with its
    // own bound; the program quits when both are done.
    auto* interconnect = window.findChild<InterconnectController*>();
    // Counts the goodbyes still out. With an interconnect it starts at 2: whichever side finishes
    // first brings it to 1 and nothing happens, the other brings it to 0 and quits. Without one it
    // starts at 1 and exitReady alone quits. It is shared because oneDone is copied into a
    // connection and into leave(), and the copies must lower the same number.
    auto pending = std::make_shared<int>(interconnect ? 2 : 1);
    const auto oneDone = [pending] {
        if (--*pending == 0)
            QCoreApplication::quit();
    };
    QObject::connect(&application, &QGuiApplication::lastWindowClosed, presence, &CloudPresenceController::shutdown);
    QObject::connect(presence, &CloudPresenceController::exitReady, &application, oneDone);
    if (interconnect) {
        // The last window can close more than once if another one opens meanwhile. The flag lets
        // only the first closing call leave(), so the interconnect is not asked to count itself
        // done a second time.
        auto left = std::make_shared<bool>(false);
        QObject::connect(&application, &QGuiApplication::lastWindowClosed, interconnect, [interconnect, left, oneDone] {
            if (!std::exchange(*left, true))
                interconnect->leave(oneDone);
        });
    }
    return true;
}

void watchFirstFrame(QWidget& window, std::function<void()> shown)
{
    auto* canvas = window.findChild<LightCanvasWidget*>();
    // The second argument says whether there is a canvas whose swap has to be awaited; a window
    // without one would otherwise wait for a signal that nobody sends.
    auto* watch = new FirstFrameWatch(window, canvas != nullptr, std::move(shown));
    // The watch is also the connection's context object, so the connection goes with it and the
    // captured pointer is not used after its deletion.
    if (canvas)
        QObject::connect(canvas, &LightCanvasWidget::frameSwapped, watch, [watch] { watch->canvasFrameSwapped(); });
}

int runWithFatalErrorGuard(const std::function<int()>& body, Prompter& prompter)
{
    const QString title = QStringLiteral("Orvane fatal error");
    try {
        return body();
    } catch (const std::exception& failure) {
        // The dialog has no parent: by now the stack of `body` is unwound, and windows that lived
        // on it are gone.
        prompter.critical(nullptr, title, QString::fromUtf8(failure.what()));
    } catch (...) {
        // Something thrown that is not a std::exception carries no text that could be read here.
        prompter.critical(nullptr, title, QStringLiteral("Unknown fatal error."));
    }
    return 1;
}

} // namespace orvane
