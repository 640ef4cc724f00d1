/*
 * Drives a canvas with hand-built Qt events and collects the signals it emits in return. The input
 * helpers deliver through sendEvent, so the target's handlers have run by the time a helper
 * returns. A recorder made before the input therefore holds whatever was emitted directly during
 * it, ready to compare.
 */
#pragma once

#include "shell/LightCanvasWidget.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QObject>
#include <QWheelEvent>

#include <vector>

namespace orvane::test {

// Sends synthetic input to a widget or window, as the platform would.
inline void sendMouse(QObject* target, QEvent::Type type, QPointF position, Qt::MouseButton button,
                      Qt::MouseButtons held, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // The same position serves as local and global, as if the target's corner lay at the screen
    // origin.
    QMouseEvent event(type, position, position, button, held, modifiers);
    // sendEvent doesn't take ownership, so the event can live on the stack.
    QCoreApplication::sendEvent(target, &event);
}

inline void press(QObject* target, QPointF position, Qt::MouseButton button = Qt::LeftButton,
                  Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // Qt counts the pressed button among those held during a press.
    sendMouse(target, QEvent::MouseButtonPress, position, button, button, modifiers);
}

inline void move(QObject* target, QPointF position, Qt::MouseButtons held = Qt::LeftButton,
                 Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // A move has no button of its own; the held ones make it a drag, so pass Qt::NoButton to
    // hover.
    sendMouse(target, QEvent::MouseMove, position, Qt::NoButton, held, modifiers);
}

inline void release(QObject* target, QPointF position, Qt::MouseButton button = Qt::LeftButton,
                    Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // The held set describes the state after the release, hence empty.
    sendMouse(target, QEvent::MouseButtonRelease, position, button, Qt::NoButton, modifiers);
}

inline void click(QObject* target, QPointF position, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    press(target, position, Qt::LeftButton, modifiers);
    release(target, position, Qt::LeftButton, modifiers);
}

inline void key(QObject* target, int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool autoRepeat = false)
{
    // The text is empty, so a handler has only the key code and modifiers to go by, and no
    // KeyRelease follows.
    QKeyEvent event(QEvent::KeyPress, code, modifiers, QString(), autoRepeat);
    QCoreApplication::sendEvent(target, &event);
}

inline void wheel(QObject* target, QPointF position, int delta)
{
    // The pixel delta stays null and delta becomes the vertical angle delta, in eighths of a
    // degree: 120 is one notch of a common mouse wheel.
    QWheelEvent event(position, position, QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                      false);
    QCoreApplication::sendEvent(target, &event);
}

// Everything the canvas reports, in order.
struct CanvasRecorder {
    struct Gesture {
        QPointF point;
        int phase = 0;
        Qt::KeyboardModifiers modifiers;
    };
    struct Move {
        std::vector<PointId> ids;
        double dx = 0.0;
        double dy = 0.0;
    };

    // The lambdas hold this, while the connections last as long as the canvas. The recorder must
    // stay at its address, neither copied nor moved, until the canvas has sent its last signal.
    explicit CanvasRecorder(LightCanvasWidget& canvas)
    {
        QObject::connect(&canvas, &LightCanvasWidget::selectionChanged, &canvas,
                         [this](qsizetype count) { selections.push_back(count); });
        QObject::connect(&canvas, &LightCanvasWidget::viewStatusChanged, &canvas,
                         [this](const QString& status) { statuses.push_back(status); });
        QObject::connect(&canvas, &LightCanvasWidget::worldGesture, &canvas,
                         [this](QPointF point, int phase, Qt::KeyboardModifiers modifiers) {
                             gestures.push_back(Gesture{point, phase, modifiers});
                         });
        QObject::connect(&canvas, &LightCanvasWidget::canvasKeyPressed, &canvas,
                         [this](int code) { keys.push_back(code); });
        QObject::connect(&canvas, &LightCanvasWidget::moveSelectedRequested, &canvas,
                         [this](std::vector<PointId> ids, double dx, double dy) {
                             moves.push_back(Move{std::move(ids), dx, dy});
                         });
    }

    // Leaves out points and modifiers, so a test can compare a whole gesture's phases at once.
    std::vector<int> phases() const
    {
        std::vector<int> result;
        for (const Gesture& gesture : gestures)
            result.push_back(gesture.phase);
        return result;
    }

    // Each list keeps its own order; how a key fell between two gestures, say, is not recorded.
    std::vector<qsizetype> selections;
    std::vector<QString> statuses;
    std::vector<Gesture> gestures;
    std::vector<int> keys;
    std::vector<Move> moves;
};

} // namespace orvane::test
