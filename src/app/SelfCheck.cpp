/*
 * Drives the window through its widgets, found by object name, as a user would. arm() queues the
 * click, the click's timer leads to the check, and the check hands its result to `finish`; `done_`
 * keeps a second start from clicking again.
 */
#include "app/SelfCheck.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <QtGlobal>

namespace orvane {

SelfCheck::SelfCheck(QApplication& application, QMainWindow& window) : application_(application), window_(window) {}

void SelfCheck::arm()
{
    QTimer::singleShot(0, this, [this] { startSmokeTest(); });
}

void SelfCheck::startSmokeTest()
{
    if (done_)
        return;
    done_ = true;
    // A missing button does not end the run here; the check below still gives the verdict.
    if (auto* button = window_.findChild<QPushButton*>(QStringLiteral("generateGridButton")))
        button->click();
    QTimer::singleShot(kWaitMs, &application_, [this] { runSmokeTestCheck(); });
}

void SelfCheck::runSmokeTestCheck()
{
    const auto* points = window_.findChild<QLabel*>(QStringLiteral("pointValue"));
    // The label is compared as text, so "2,640" would fail.
    const bool pass = points && points->text() == QLatin1String("2640")
                      && window_.findChild<QComboBox*>(QStringLiteral("effectComboBox"))
                      && window_.findChild<QListWidget*>(QStringLiteral("frameListWidget"));
    qInfo().noquote() << "Start-up self-check of the user interface and timeline:"
                      << (pass ? QStringLiteral("PASS.") : QStringLiteral("FAIL."));
    finish(pass ? 0 : 1);
}

} // namespace orvane
