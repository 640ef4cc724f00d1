#pragma once

#include <QByteArray>
#include <QMatrix4x4>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLShader>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QOpenGLShaderProgram;

namespace orvane {

// The lamp shaders' source with their version line; `coverage` gives the pair that writes which lamp
// covers each fragment (its index + 1) in place of its colour: the same positions, sizes and
// discards, so the same samples as the colour pair.
QByteArray lampShaderSource(QOpenGLShader::ShaderType type, bool coverage);

// Sets up the bound vertex array for lamps: positions with radii from `positions`, 4-byte colours
// from `colors`; with `every` above 1 each vertex is every `every`-th lamp.
void setUpLampAttributes(QOpenGLFunctions_3_3_Core& gl, GLuint positions, GLuint colors, GLsizei every = 1);

// The most vertices one draw call takes; an even number, so that lines stay whole.
inline constexpr GLsizei kVerticesPerDraw = 131'072;

// glDrawArrays in steps of at most `step` vertices (even), each step waiting for the one before
// the last: a software driver bins every primitive of a draw before it rasterises, so two million
// lamps drawn at once queue hundreds of megabytes of binned work.
void drawArraysInSteps(QOpenGLFunctions_3_3_Core& gl, GLenum mode, GLint first, GLsizei count, GLsizei step);

// Waits until the step fenced by `previous` (if any) has been drawn and deletes its fence; returns
// the fence of the step just queued.
GLsync queueDrawStep(QOpenGLFunctions_3_3_Core& gl, GLsync previous);

// Marks the end of one step of a long drawing: waits until the step before it has been drawn.
class DrawStepFence {
public:
    explicit DrawStepFence(QOpenGLFunctions_3_3_Core& gl) : gl_(gl) {}
    ~DrawStepFence();
    DrawStepFence(const DrawStepFence&) = delete;
    DrawStepFence& operator=(const DrawStepFence&) = delete;
    void stepQueued();

private:
    QOpenGLFunctions_3_3_Core& gl_;
    GLsync previous_ = nullptr;
};

// What a lamp draw depends on besides the lamps.
struct LampView {
    QMatrix4x4 worldToClip;
    float viewScale = 1.0f;
    float devicePixelRatio = 1.0f;
    float maxPointDiameter = 96.0f;
    QSize devicePixels;

    friend bool operator==(const LampView&, const LampView&) = default;
};

// Which lamp covers each sample of the window, kept in an integer texture of the window's size and
// sample count. Building it costs one draw of the lamps; after that a new set of colours for the
// same lamps and view is one look-up a sample, whatever the lamp count. With blending a sample
// shows several lamps, so it serves opaque colours only. Every call needs the canvas window's
// context current.
class LampCoverageMap : protected QOpenGLFunctions_3_3_Core {
public:
    // Draws `count` lamps of a vertex array set up by setUpLampAttributes as points, as the canvas does.
    using PointDraw = std::function<void(GLuint vertexArray, std::int64_t count, const LampView& view)>;

    LampCoverageMap();
    ~LampCoverageMap();
    LampCoverageMap(const LampCoverageMap&) = delete;
    LampCoverageMap& operator=(const LampCoverageMap&) = delete;

    // Builds the programs where the context can run them; the map stays unavailable otherwise.
    void initialize(PointDraw drawPoints);
    void release();

    // Whether the map shows the very pixels the point draw does on this driver; false until check().
    bool available() const { return check_ == Check::Same; }
    // Finds both out once: with the window's framebuffer bound and at least 64 × 64 device pixels,
    // draws a pattern both ways into its corner and compares. True when it drew (the window then
    // wants clearing).
    bool check(QSize devicePixels);
    // Whether check() is still to draw: the programs are ready and it has not found out yet.
    bool checkPending() const { return programsReady_ && check_ == Check::NotYet; }
    // Whether lamps drawn into a framebuffer of the window's size and sample count, its rows laid
    // out by layOutAsWindow, and copied into the window show the pixels drawn into the window do;
    // false until check().
    bool offscreenSameAsWindow() const { return offscreen_ == Check::Same; }
    // Lays the rows of the bound framebuffer out the way check() found that does so.
    void layOutAsWindow();
    // Draws the lamps of `vertexArray` (colours in `colorBuffer`) through the map, building it first
    // when the view or `positionVersion` changed since it was built; only the samples within `area`
    // (window pixels, origin bottom left), where the lamps lie, are looked up. False, drawing
    // nothing, when the map is not available or cannot be made (too many lamps, no memory for it).
    bool draw(GLuint vertexArray, GLuint colorBuffer, std::int64_t count, std::uint64_t positionVersion,
              const LampView& view, const QRect& area);
    // Also builds the map again at its next draw.
    void setVerticesPerDraw(GLsizei vertices)
    {
        verticesPerDraw_ = vertices;
        built_ = false;
    }
    // How many times the map was built.
    std::uint64_t builds() const { return builds_; }
    // The most lamps the colour look-up reaches.
    std::int64_t maxLamps() const { return maxLamps_; }

private:
    bool prepareTarget(QSize devicePixels, bool flipped);
    void build(GLuint vertexArray, std::int64_t count, const LampView& view);
    void lookUp(GLuint colorBuffer, const QRect& area);
    bool sameAsPoints(GLuint vertexArray, GLuint colorBuffer, std::int64_t count, const LampView& view,
                      const std::vector<std::uint8_t>& points);
    bool sameOffscreen(GLuint vertexArray, std::int64_t count, const LampView& view,
                       const std::vector<std::uint8_t>& points);
    std::vector<std::uint8_t> checkPixels();
    void freeTarget();

    PointDraw drawPoints_;
    std::unique_ptr<QOpenGLShaderProgram> coverageProgram_;
    std::unique_ptr<QOpenGLShaderProgram> lookupProgram_;
    GLuint emptyArray_ = 0;
    GLuint colorTexture_ = 0;
    GLuint mapTexture_ = 0;
    GLuint framebuffer_ = 0;
    QSize mapSize_;
    int samples_ = 0;        // of the map and the window; 0 or 1 when single-sampled
    bool flipped_ = false;   // the map's rows run top-down, as the driver lays out the window's
    bool canFlip_ = false;
    bool sampledLookup_ = false; // the look-up reads one map sample a window sample
    bool programsReady_ = false;
    enum class Check : std::uint8_t { NotYet, Same, Different } check_ = Check::NotYet;
    Check offscreen_ = Check::NotYet;
    bool offscreenFlipped_ = false;
    // What the map was built for.
    bool built_ = false;
    LampView builtView_;
    std::int64_t builtCount_ = 0;
    std::uint64_t builtPositions_ = 0;
    std::uint64_t builds_ = 0;
    GLsizei verticesPerDraw_ = kVerticesPerDraw;
    std::int64_t maxLamps_ = 0;
    using FramebufferParameteri = void(QOPENGLF_APIENTRYP)(GLenum, GLenum, GLint);
    FramebufferParameteri framebufferParameteri_ = nullptr;
};

} // namespace orvane
