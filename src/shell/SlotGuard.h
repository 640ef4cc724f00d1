#pragma once

#include <QCoreApplication>
#include <QMainWindow>
#include <QStatusBar>
#include <QString>

#include <exception>

namespace orvane {

// No exception may leave a slot: its text goes to the status bar and the command changes nothing.
template <typename Body>
void guarded(QMainWindow* window, Body&& body)
{
    try {
        body();
    } catch (const std::exception& failure) {
        window->statusBar()->showMessage(QString::fromUtf8(failure.what()));
    } catch (...) {
        window->statusBar()->showMessage(QCoreApplication::translate("orvane::MainWindow", "发生未知错误。"));
    }
}

} // namespace orvane
