// The model headers come first: they name members `slots`, which Qt's keyword macro would eat.
#include "shell/LightCanvasWidget.h"
#include "shell/NativeLightCanvasWindow.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QWheelEvent>

namespace orvane {

NativeLightCanvasWindow::NativeLightCanvasWindow(LightCanvasWidget* canvas)
    : QOpenGLWindow(QOpenGLWindow::NoPartialUpdate), canvas_(canvas)
{
}

NativeLightCanvasWindow::~NativeLightCanvasWindow() = default;

bool NativeLightCanvasWindow::invalidate()
{
    if (!handle())
        return false;
    // The Linux stand-in for invalidating the native window: mark it dirty and request an update
    // from the platform, which paints on its next update tick.
    update();
    return true;
}

void NativeLightCanvasWindow::resizeEvent(QResizeEvent* event)
{
    // Before the platform window exists a resize would create the context too early.
    if (!handle())
        return;
    QOpenGLWindow::resizeEvent(event);
}

void NativeLightCanvasWindow::keyPressEvent(QKeyEvent* event)
{
    if (!canvas_) {
        QOpenGLWindow::keyPressEvent(event);
        return;
    }
    canvas_->keyPressEvent(event);
}

void NativeLightCanvasWindow::mousePressEvent(QMouseEvent* event)
{
    if (!canvas_) {
        event->ignore();
        return;
    }
    canvas_->setFocus(Qt::MouseFocusReason);
    canvas_->mousePressEvent(event);
}

void NativeLightCanvasWindow::mouseReleaseEvent(QMouseEvent* event)
{
    if (!canvas_) {
        event->ignore();
        return;
    }
    canvas_->mouseReleaseEvent(event);
}

void NativeLightCanvasWindow::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (!canvas_) {
        event->ignore();
        return;
    }
    canvas_->mouseDoubleClickEvent(event);
}

void NativeLightCanvasWindow::mouseMoveEvent(QMouseEvent* event)
{
    if (!canvas_) {
        event->ignore();
        return;
    }
    canvas_->mouseMoveEvent(event);
}

void NativeLightCanvasWindow::wheelEvent(QWheelEvent* event)
{
    if (!canvas_) {
        event->ignore();
        return;
    }
    canvas_->wheelEvent(event);
}

void NativeLightCanvasWindow::initializeGL()
{
    if (canvas_)
        canvas_->initializeGL();
}

void NativeLightCanvasWindow::resizeGL(int w, int h)
{
    if (canvas_)
        canvas_->resizeGL(w, h);
}

void NativeLightCanvasWindow::paintGL()
{
    if (canvas_)
        canvas_->paintGL();
}

QSurfaceFormat canvasSurfaceFormat()
{
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setDepthBufferSize(24);
    format.setStencilBufferSize(8);
    format.setSamples(4);
    return format;
}

void useImmediateWindowUpdates()
{
    if (!qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME"))
        qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
}

} // namespace orvane
