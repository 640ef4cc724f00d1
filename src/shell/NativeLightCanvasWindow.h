#pragma once

#include <QOpenGLWindow>
#include <QSurfaceFormat>

namespace orvane {

class LightCanvasWidget;

// The native OpenGL surface of the lamp canvas. It keeps no state of its own: OpenGL callbacks,
// input and frame swaps all go to the canvas widget that hosts it.
class NativeLightCanvasWindow final : public QOpenGLWindow {
    Q_OBJECT
public:
    explicit NativeLightCanvasWindow(LightCanvasWidget* canvas);
    ~NativeLightCanvasWindow() override;

    LightCanvasWidget* canvas() const { return canvas_; }
    // Called by the canvas as it goes; later events are ignored.
    void detachCanvas() { canvas_ = nullptr; }

    // Marks the whole window for repainting and asks the platform for a prompt paint; false when
    // the window has no platform window yet.
    bool invalidate();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;

private:
    LightCanvasWidget* canvas_ = nullptr;
};

// What the canvas needs of every OpenGL window: OpenGL 3.3 core profile, 24-bit depth, 8-bit
// stencil, 4 samples. Start-up installs it as the default before the application object exists.
QSurfaceFormat canvasSurfaceFormat();

// Start-up calls it with canvasSurfaceFormat, before the application object exists: a repaint the
// canvas asks for comes on the event loop's next turn, as a paint message does, not after the
// platform's idle tick of a few milliseconds, which every frame of a moving view paid. A value the
// environment already sets is kept.
void useImmediateWindowUpdates();

} // namespace orvane
