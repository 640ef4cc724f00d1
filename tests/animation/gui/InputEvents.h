#pragma once

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWheelEvent>
#include <QWidget>

#include <memory>

namespace orvane::test {

// Synthetic input delivered straight to a widget (or a scroll area's viewport). For a move,
// `button` is the button held (NoButton for a hover).
inline void mouse(QWidget& target, QEvent::Type type, QPointF position, Qt::MouseButton button,
                  Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    const bool isMove = type == QEvent::MouseMove;
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::MouseButtons() : Qt::MouseButtons(button);
    QMouseEvent event(type, position, target.mapToGlobal(position), isMove ? Qt::NoButton : button, held, modifiers);
    QApplication::sendEvent(&target, &event);
}

inline void press(QWidget& target, QPointF position, Qt::MouseButton button = Qt::LeftButton)
{
    mouse(target, QEvent::MouseButtonPress, position, button);
}

inline void moveTo(QWidget& target, QPointF position, Qt::MouseButton held = Qt::LeftButton,
                   Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    mouse(target, QEvent::MouseMove, position, held, modifiers);
}

inline void release(QWidget& target, QPointF position, Qt::MouseButton button = Qt::LeftButton)
{
    mouse(target, QEvent::MouseButtonRelease, position, button);
}

// Press, one move and release: a whole drag.
inline void drag(QWidget& target, QPointF from, QPointF to, Qt::MouseButton button = Qt::LeftButton,
                 Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    press(target, from, button);
    moveTo(target, to, button, modifiers);
    release(target, to, button);
}

inline void wheel(QWidget& target, QPointF position, int angle, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWheelEvent event(position, target.mapToGlobal(position), QPoint(), QPoint(0, angle), Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&target, &event);
}

inline void key(QWidget& target, int code)
{
    QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier);
    QApplication::sendEvent(&target, &event);
}

inline std::unique_ptr<QMimeData> urlData(const QList<QUrl>& urls)
{
    auto data = std::make_unique<QMimeData>();
    data->setUrls(urls);
    return data;
}

// Whether the target accepts a drag of this data as it enters.
inline bool dragEnterAccepted(QWidget& target, const QMimeData& data, QPoint position = QPoint(10, 10))
{
    QDragEnterEvent event(position, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    event.setAccepted(false);
    QApplication::sendEvent(&target, &event);
    return event.isAccepted();
}

// A drop arrives after its drag entered the target, which makes the target the drop's receiver.
inline bool dropOn(QWidget& target, const QMimeData& data, QPointF position = QPointF(10, 10))
{
    dragEnterAccepted(target, data, position.toPoint());
    QDropEvent event(position, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    event.setAccepted(false);
    QApplication::sendEvent(&target, &event);
    return event.isAccepted();
}

} // namespace orvane::test
