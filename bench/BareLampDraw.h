#pragma once

#include "shell/CanvasScene.h"

#include <QMatrix4x4>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLShaderProgram>

#include <vector>

namespace orvane::bench {

// The anchor of the canvas and playback benchmarks: the bare OpenGL work of showing lamps. Positions
// and radii lie in a static buffer; each frame rewrites a 4-byte colour a lamp in place and draws
// every lamp as a round point. Made, used and destroyed with one OpenGL 3.3 core context current.
class BareLampDraw {
public:
    explicit BareLampDraw(const std::vector<LampPosition>& positions) : count_(positions.size())
    {
        gl_.initializeOpenGLFunctions();
        program_.addShaderFromSourceCode(QOpenGLShader::Vertex, R"(#version 330 core
layout(location = 0) in vec2 inPosition;
layout(location = 1) in vec4 inColor;
layout(location = 2) in float inRadius;
uniform mat4 worldToClip;
uniform float viewScale;
out vec4 vertexColor;
void main()
{
    gl_Position = worldToClip * vec4(inPosition, 0.0, 1.0);
    gl_PointSize = clamp(inRadius * 2.0 * viewScale, 1.0, 96.0);
    vertexColor = inColor;
})");
        program_.addShaderFromSourceCode(QOpenGLShader::Fragment, R"(#version 330 core
in vec4 vertexColor;
out vec4 fragmentColor;
void main()
{
    vec2 offset = gl_PointCoord * 2.0 - 1.0;
    if (dot(offset, offset) > 1.0)
        discard;
    fragmentColor = vertexColor;
})");
        program_.link();
        gl_.glGenVertexArrays(1, &vao_);
        gl_.glGenBuffers(2, buffers_);
        gl_.glBindVertexArray(vao_);
        gl_.glBindBuffer(GL_ARRAY_BUFFER, buffers_[0]);
        gl_.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count_ * sizeof(LampPosition)), positions.data(),
                         GL_STATIC_DRAW);
        gl_.glEnableVertexAttribArray(0);
        gl_.glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(LampPosition), nullptr);
        gl_.glEnableVertexAttribArray(2);
        gl_.glVertexAttribPointer(2, 1, GL_FLOAT, GL_FALSE, sizeof(LampPosition), reinterpret_cast<void*>(8));
        gl_.glBindBuffer(GL_ARRAY_BUFFER, buffers_[1]);
        gl_.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count_ * sizeof(LampColor)), nullptr, GL_STREAM_DRAW);
        gl_.glEnableVertexAttribArray(1);
        gl_.glVertexAttribPointer(1, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(LampColor), nullptr);
        gl_.glBindVertexArray(0);
    }

    ~BareLampDraw()
    {
        gl_.glDeleteBuffers(2, buffers_);
        gl_.glDeleteVertexArrays(1, &vao_);
    }

    BareLampDraw(const BareLampDraw&) = delete;
    BareLampDraw& operator=(const BareLampDraw&) = delete;

    // Clears the framebuffer bound, writes `colors` (one a lamp) and draws the lamps, `viewScale`
    // pixels a world unit.
    void draw(const std::vector<LampColor>& colors, const QMatrix4x4& worldToClip, float viewScale)
    {
        gl_.glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        gl_.glClear(GL_COLOR_BUFFER_BIT);
        gl_.glEnable(GL_BLEND);
        gl_.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        gl_.glEnable(GL_PROGRAM_POINT_SIZE);
        gl_.glBindVertexArray(vao_);
        gl_.glBindBuffer(GL_ARRAY_BUFFER, buffers_[1]);
        gl_.glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(count_ * sizeof(LampColor)), colors.data());
        program_.bind();
        program_.setUniformValue("worldToClip", worldToClip);
        program_.setUniformValue("viewScale", viewScale);
        gl_.glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(count_));
        program_.release();
        gl_.glBindVertexArray(0);
    }

    // Waits for the drawing to finish.
    void finish() { gl_.glFinish(); }

private:
    std::size_t count_;
    QOpenGLFunctions_3_3_Core gl_;
    QOpenGLShaderProgram program_;
    GLuint vao_ = 0;
    GLuint buffers_[2] = {0, 0};
};

} // namespace orvane::bench
