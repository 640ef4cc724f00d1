#pragma once

#include "shell/MainWindow.h"

#include <QCoreApplication>
#include <QString>

#include <exception>

namespace orvane {

// No exception may leave a slot: its text goes to the status line and the command changes nothing.
template <typename Body>
void guarded(MainWindow* window, Body&& body)
{
    try {
        body();
    } catch (const std::exception& failure) {
        window->showStatusMessage(QString::fromUtf8(failure.what()));
    } catch (...) {
        window->showStatusMessage(QCoreApplication::translate("orvane::MainWindow", "发生未知错误。"));
    }
}

} // namespace orvane
