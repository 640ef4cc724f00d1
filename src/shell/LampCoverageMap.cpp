/*
 * Draws a large set of opaque points as a two-stage picture: one pass writes the number of the
 * covering lamp into an integer texture, and a second pass turns those numbers into colours read
 * from the colour buffer. New colours for unchanged positions and view therefore cost only the
 * second pass. initialize() builds the programs, then check() compares the result with the plain
 * point draw byte for byte, and draw() refuses to work until that comparison has succeeded. draw()
 * runs prepareTarget(), build() when its key changed, and lookUp(), in that order. Long draws are
 * split into fenced steps, which also serve callers outside the class.
 */
#include "shell/LampCoverageMap.h"

#include "shell/CanvasScene.h"

#include <QOpenGLContext>
#include <QOpenGLShaderProgram>

#include <algorithm>
#include <array>
#include <vector>

namespace orvane {

namespace {

constexpr GLenum kFramebufferFlipY = 0x8BBB; // GL_FRAMEBUFFER_FLIP_Y_MESA
// Side of the square in the window's bottom-left corner that checkPixels() reads back; check()
// waits for a window at least this large both ways.
constexpr int kCheckPixels = 64;

// Sizes below one pixel are raised to 1, so radius 0.2 at scale 1 and ratio 2 gives 0.8 and is
// drawn as 1. A diameter above the maximum is clamped too, but flagged so that the fragment stage
// drops it: radius 60 at scale 1 and ratio 1 gives 120, over a maximum of 96. The index starts at
// 1 because 0 in the map means that no lamp covers the sample.
const char* const kLampVertexShaderBody = R"(
layout(location = 0) in vec2 inPosition;
layout(location = 1) in vec4 inColor;
layout(location = 2) in float inRadius;
uniform mat4 worldToClip;
uniform float viewScale;
uniform float devicePixelRatioValue;
uniform float maximumPointDiameter;
out vec4 vertexColor;
flat out float oversizedPoint;
#ifdef LAMP_COVERAGE
flat out uint lampIndex;
#endif
void main()
{
    gl_Position = worldToClip * vec4(inPosition, 0.0, 1.0);
    float diameter = inRadius * 2.0 * viewScale * devicePixelRatioValue;
    vertexColor = inColor;
    oversizedPoint = diameter > maximumPointDiameter ? 1.0 : 0.0;
    gl_PointSize = clamp(diameter, 1.0, maximumPointDiameter);
#ifdef LAMP_COVERAGE
    lampIndex = uint(gl_VertexID) + 1u;
#endif
}
)";

// Lamps too large for a GL point are left to the painter.
const char* const kLampFragmentShaderBody = R"(
in vec4 vertexColor;
flat in float oversizedPoint;
#ifdef LAMP_COVERAGE
flat in uint lampIndex;
out uint fragmentLamp;
#else
out vec4 fragmentColor;
#endif
void main()
{
    if (oversizedPoint > 0.5)
        discard;
    vec2 offset = gl_PointCoord * 2.0 - 1.0;
    if (dot(offset, offset) > 1.0)
        discard;
#ifdef LAMP_COVERAGE
    fragmentLamp = lampIndex;
#else
    fragmentColor = vertexColor;
#endif
}
)";

// One triangle over the whole window: each sample takes the colour of the lamp that covers it in
// the map (one map sample for each window sample) and keeps what lies under it elsewhere.
const char* const kLookupVertexShader = R"(#version 330 core
void main()
{
    gl_Position = vec4(float((gl_VertexID & 1) * 4 - 1), float((gl_VertexID & 2) * 2 - 1), 0.0, 1.0);
}
)";

// Reading gl_SampleID makes the shader run once per sample, so edges keep their own lamp in each
// sample. With flippedHeight 600, window row 0 reads map row 599. The stored number is index + 1,
// hence the subtraction before the colour fetch.
const char* const kLookupFragmentShaderBody = R"(
#ifdef COVERAGE_SAMPLED
uniform usampler2DMS coverage;
#else
uniform usampler2D coverage;
#endif
uniform samplerBuffer lampColors;
uniform int flippedHeight; // the map's height when its rows run top-down, else 0
out vec4 fragmentColor;
void main()
{
    ivec2 texel = ivec2(gl_FragCoord.xy);
    if (flippedHeight > 0)
        texel.y = flippedHeight - 1 - texel.y;
#ifdef COVERAGE_SAMPLED
    uint lamp = texelFetch(coverage, texel, gl_SampleID).r;
#else
    uint lamp = texelFetch(coverage, texel, 0).r;
#endif
    if (lamp == 0u)
        discard;
    fragmentColor = texelFetch(lampColors, int(lamp - 1u));
}
)";

// A deterministic crowd of opaque lamps from a fraction of a pixel to 13 pixels across, at odd
// sub-pixel places and overlapping, in the bottom-left corner of the window.
struct CheckPattern {
    // Entry i here and entry i of colors describe the same lamp, so the two vectors must grow
    // together.
    std::vector<LampPosition> positions;
    std::vector<LampColor> colors;
};

// World y runs downwards in the check's projection, so the bottom of the window is y = height. For
// a height of 600, y lies between 537 and 599 and x between 1 and 63, which keeps the centres
// inside the square that is read back.
CheckPattern checkPattern(QSize devicePixels)
{
    CheckPattern pattern;
    std::uint32_t seed = 12345u;
    // Keeps the upper 24 bits, which a float holds exactly, so the result is at least 0 and below
    // 1. The unsigned multiplication wraps by definition, giving the same sequence on each run.
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
    };
    const auto bottom = static_cast<float>(devicePixels.height());
    for (int i = 0; i < 900; ++i) {
        const float x = 1.0f + next() * (kCheckPixels - 2);
        const float y = bottom - 1.0f - next() * (kCheckPixels - 2);
        // One lamp in three has a radius of 0.05 to 0.65, to exercise the clamp to one pixel; the
        // others reach 6.5, which is 13 pixels across at scale 1.
        const float radius = i % 3 == 0 ? 0.05f + next() * 0.6f : 0.3f + next() * 6.2f;
        pattern.positions.push_back(LampPosition{x, y, radius});
        // Braced initialisers are evaluated left to right, so the two calls to next() have a fixed
        // order. Blue wraps at 256.
        pattern.colors.push_back(LampColor{static_cast<std::uint8_t>(next() * 255.0f),
                                           static_cast<std::uint8_t>(next() * 255.0f),
                                           static_cast<std::uint8_t>(i), 255});
    }
    return pattern;
}

} // namespace

QByteArray lampShaderSource(QOpenGLShader::ShaderType type, bool coverage)
{
    // GLSL wants the version line before anything else, and the define must precede the body that
    // tests it.
    QByteArray source("#version 330 core\n");
    if (coverage)
        source += "#define LAMP_COVERAGE\n";
    source += type == QOpenGLShader::Vertex ? kLampVertexShaderBody : kLampFragmentShaderBody;
    return source;
}

// The stride does the thinning: with `every` 4, vertex 1 reads lamp 4 and vertex 2 reads lamp 8,
// without copying the buffers. The attribute numbers match the layout locations in the vertex
// shader.
void setUpLampAttributes(QOpenGLFunctions_3_3_Core& gl, GLuint positions, GLuint colors, GLsizei every)
{
    const GLsizei positionStride = static_cast<GLsizei>(sizeof(LampPosition)) * every;
    const GLsizei colorStride = static_cast<GLsizei>(sizeof(LampColor)) * every;
    gl.glBindBuffer(GL_ARRAY_BUFFER, positions);
    gl.glEnableVertexAttribArray(0);
    gl.glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, positionStride, reinterpret_cast<void*>(0));
    gl.glEnableVertexAttribArray(2);
    // The radius follows two 4-byte floats, so LampPosition must keep x, y and radius in this
    // order.
    gl.glVertexAttribPointer(2, 1, GL_FLOAT, GL_FALSE, positionStride, reinterpret_cast<void*>(8));
    gl.glBindBuffer(GL_ARRAY_BUFFER, colors);
    gl.glEnableVertexAttribArray(1);
    // Normalised, so byte 255 arrives in the shader as 1.0.
    gl.glVertexAttribPointer(1, 4, GL_UNSIGNED_BYTE, GL_TRUE, colorStride, reinterpret_cast<void*>(0));
}

void drawArraysInSteps(QOpenGLFunctions_3_3_Core& gl, GLenum mode, GLint first, GLsizei count, GLsizei step)
{
    // Rounds down to an even step and never below 2, so a step of 7 becomes 6 and a step of 0
    // still lets the loop advance.
    step = std::max<GLsizei>(2, step & ~1);
    if (count <= step) {
        gl.glDrawArrays(mode, first, count);
        return;
    }
    DrawStepFence fence(gl);
    for (GLsizei done = 0; done < count; done += step) {
        // gl_VertexID includes the first vertex of the call, so lamp numbers run on across steps.
        // With count 10 and step 4 the calls draw 4, 4 and 2 vertices.
        gl.glDrawArrays(mode, first + done, std::min(step, count - done));
        fence.stepQueued();
    }
}

// The fence of the last step is still held here. It is deleted without waiting for that step to
// finish.
DrawStepFence::~DrawStepFence()
{
    if (previous_)
        gl_.glDeleteSync(previous_);
}

// Call it right after issuing a step. It waits for the step before that one, so about two steps
// are queued at a time: the GPU stays busy while the backlog stays bounded. The first call has no
// previous fence and does not wait.
GLsync queueDrawStep(QOpenGLFunctions_3_3_Core& gl, GLsync previous)
{
    // The flush bit sends the fence to the driver; without it the wait could run its full two
    // seconds on commands that were never submitted. The wait's result is ignored, so drawing goes
    // on after a timeout.
    if (previous) {
        // A bound, not a deadline: a driver that never signals must not hang the window.
        gl.glClientWaitSync(previous, GL_SYNC_FLUSH_COMMANDS_BIT, GLuint64{2} * 1'000'000'000);
        gl.glDeleteSync(previous);
    }
    return gl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
}

void DrawStepFence::stepQueued()
{
    previous_ = queueDrawStep(gl_, previous_);
}

LampCoverageMap::LampCoverageMap() = default;

// Defined here because QOpenGLShaderProgram is only forward-declared in the header. The destructor
// deletes no textures or framebuffers itself; release() does that and needs the context current.
LampCoverageMap::~LampCoverageMap() = default;

// Can be called again, since it releases the earlier objects first. An early return leaves
// programsReady_ false, so check() draws nothing and draw() returns false.
void LampCoverageMap::initialize(PointDraw drawPoints)
{
    release();
    drawPoints_ = std::move(drawPoints);
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context || !initializeOpenGLFunctions())
        return;
    const QSurfaceFormat format = context->format();
    // Reading one map sample a window sample needs per-sample shading.
    const bool sampleShading = format.version() >= qMakePair(4, 0) || context->hasExtension("GL_ARB_sample_shading");
    canFlip_ = context->hasExtension("GL_MESA_framebuffer_flip_y");
    if (canFlip_)
        framebufferParameteri_ =
            reinterpret_cast<FramebufferParameteri>(context->getProcAddress("glFramebufferParameteri"));
    // The extension's name is not enough: the entry point must have been resolved too.
    canFlip_ = canFlip_ && framebufferParameteri_;

    coverageProgram_ = std::make_unique<QOpenGLShaderProgram>();
    lookupProgram_ = std::make_unique<QOpenGLShaderProgram>();
    QByteArray lookup("#version 330 core\n");
    // The extension line has to come before the body, which uses gl_SampleID. Without sample
    // shading the look-up handles single-sampled windows only, and prepareTarget() turns the
    // others down.
    if (sampleShading)
        lookup += "#extension GL_ARB_sample_shading : enable\n#define COVERAGE_SAMPLED\n";
    lookup += kLookupFragmentShaderBody;
    const bool built =
        coverageProgram_->addShaderFromSourceCode(QOpenGLShader::Vertex, lampShaderSource(QOpenGLShader::Vertex, true))
        && coverageProgram_->addShaderFromSourceCode(QOpenGLShader::Fragment,
                                                     lampShaderSource(QOpenGLShader::Fragment, true))
        && coverageProgram_->link()
        && lookupProgram_->addShaderFromSourceCode(QOpenGLShader::Vertex, kLookupVertexShader)
        && lookupProgram_->addShaderFromSourceCode(QOpenGLShader::Fragment, lookup) && lookupProgram_->link();
    if (!built) {
        // The canvas draws points as before; nothing depends on the map.
        qInfo("Orvane lamp coverage map not available: %s%s", qPrintable(coverageProgram_->log()),
              qPrintable(lookupProgram_->log()));
        coverageProgram_.reset();
        lookupProgram_.reset();
        return;
    }
    sampledLookup_ = sampleShading;
    GLint texels = 0;
    // Each lamp's colour is one texel of a buffer texture, so this limit is also the largest lamp
    // count.
    glGetIntegerv(GL_MAX_TEXTURE_BUFFER_SIZE, &texels);
    maxLamps_ = texels;
    // The look-up triangle has no attributes, but a core profile still needs a vertex array bound
    // to draw.
    glGenVertexArrays(1, &emptyArray_);
    glGenTextures(1, &colorTexture_);
    glGenFramebuffers(1, &framebuffer_);
    // Set last, once the GL names exist, because release() takes it as the sign that there is
    // something to delete.
    programsReady_ = true;
}

// Can be repeated: without ready programs it makes no delete calls for GL names. Both findings
// return to NotYet, so check() has to run again after the next initialize().
void LampCoverageMap::release()
{
    if (programsReady_) {
        freeTarget();
        glDeleteFramebuffers(1, &framebuffer_);
        glDeleteTextures(1, &colorTexture_);
        glDeleteVertexArrays(1, &emptyArray_);
    }
    framebuffer_ = colorTexture_ = emptyArray_ = 0;
    coverageProgram_.reset();
    lookupProgram_.reset();
    programsReady_ = false;
    check_ = Check::NotYet;
    offscreen_ = Check::NotYet;
    built_ = false;
}

// Clearing built_ with the texture forces the next draw() to fill a new map, even if view, count
// and positions are unchanged.
void LampCoverageMap::freeTarget()
{
    if (mapTexture_ != 0)
        glDeleteTextures(1, &mapTexture_);
    mapTexture_ = 0;
    mapSize_ = QSize();
    built_ = false;
}

bool LampCoverageMap::prepareTarget(QSize devicePixels, bool flipped)
{
    // The map takes the sample count of the framebuffer bound now: the window's.
    GLint samples = 0;
    glGetIntegerv(GL_SAMPLES, &samples);
    // A change in size, sample count or row direction makes the old texture useless; otherwise it
    // is kept along with its contents.
    if (mapTexture_ != 0 && mapSize_ == devicePixels && samples_ == samples && flipped_ == flipped)
        return true;
    freeTarget();
    if (samples > 1 && !sampledLookup_)
        return false;
    GLint previousDraw = 0;
    GLint previousRead = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previousDraw);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previousRead);
    // Drops errors left by earlier calls, so that the test at the end reports only this
    // allocation, such as a lack of memory.
    while (glGetError() != GL_NO_ERROR) {
    }
    glGenTextures(1, &mapTexture_);
    const GLenum target = samples > 1 ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D;
    glBindTexture(target, mapTexture_);
    if (samples > 1) {
        glTexImage2DMultisample(target, samples, GL_R32UI, devicePixels.width(), devicePixels.height(), GL_TRUE);
    } else {
        // An integer texture is incomplete with linear filtering, and the default minifying filter
        // expects mipmaps, so both are set to nearest.
        glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(target, 0, GL_R32UI, devicePixels.width(), devicePixels.height(), 0, GL_RED_INTEGER,
                     GL_UNSIGNED_INT, nullptr);
    }
    glBindTexture(target, 0);
    // This binds both the draw and the read target, which is why both were saved and are restored
    // separately below.
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, mapTexture_, 0);
    // The setting belongs to the framebuffer object, which outlives its textures, so it is written
    // for both directions and not just for the flipped one.
    if (framebufferParameteri_)
        framebufferParameteri_(GL_FRAMEBUFFER, kFramebufferFlipY, flipped ? GL_TRUE : GL_FALSE);
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(previousDraw));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(previousRead));
    if (!complete || glGetError() != GL_NO_ERROR) {
        freeTarget();
        return false;
    }
    mapSize_ = devicePixels;
    samples_ = samples;
    flipped_ = flipped;
    return true;
}

// Expects prepareTarget() to have attached the texture. It sets no viewport, so the one in force
// decides where lamps land in the map. It leaves blending enabled, whatever the state was before.
void LampCoverageMap::build(GLuint vertexArray, std::int64_t count, const LampView& view)
{
    GLint previousDraw = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previousDraw);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer_);
    const GLuint none[4] = {0, 0, 0, 0};
    // Zero marks samples without a lamp, which the look-up discards.
    glClearBufferuiv(GL_COLOR, 0, none);
    glDisable(GL_BLEND);
    coverageProgram_->bind();
    coverageProgram_->setUniformValue("worldToClip", view.worldToClip);
    coverageProgram_->setUniformValue("viewScale", view.viewScale);
    coverageProgram_->setUniformValue("devicePixelRatioValue", view.devicePixelRatio);
    coverageProgram_->setUniformValue("maximumPointDiameter", view.maxPointDiameter);
    glBindVertexArray(vertexArray);
    // The cast keeps the value, as draw() rejects counts above maxLamps_, which was read as a
    // GLint.
    drawArraysInSteps(*this, GL_POINTS, 0, static_cast<GLsizei>(count), verticesPerDraw_);
    glBindVertexArray(0);
    coverageProgram_->release();
    glEnable(GL_BLEND);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(previousDraw));
    ++builds_;
}

// Draws into the framebuffer bound by the caller. Colours are fetched from the buffer now and are
// not stored in the map, so changed colours need no rebuild. It ends with texture unit 0 active
// and the scissor test off.
void LampCoverageMap::lookUp(GLuint colorBuffer, const QRect& area)
{
    // Samples outside the lamps' area would find no lamp and keep what is under them anyway.
    glEnable(GL_SCISSOR_TEST);
    glScissor(area.x(), area.y(), area.width(), area.height());
    lookupProgram_->bind();
    lookupProgram_->setUniformValue("coverage", 0);
    lookupProgram_->setUniformValue("lampColors", 1);
    lookupProgram_->setUniformValue("flippedHeight", flipped_ ? mapSize_.height() : 0);
    const GLenum target = samples_ > 1 ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D;
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_BUFFER, colorTexture_);
    // RGBA8 turns bytes into 0 to 1 just as the normalised vertex attribute does, so both ways of
    // drawing see equal colours.
    glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA8, colorBuffer);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(target, mapTexture_);
    glBindVertexArray(emptyArray_);
    // The vertex numbers 0, 1 and 2 give the corners (-1, -1), (3, -1) and (-1, 3), a triangle
    // that covers the whole clip square.
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glBindVertexArray(0);
    glBindTexture(target, 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_BUFFER, 0);
    glActiveTexture(GL_TEXTURE0);
    lookupProgram_->release();
    glDisable(GL_SCISSOR_TEST);
}

// The map numbers vertices while the look-up indexes colorBuffer directly, so vertexArray must be
// set up with `every` 1. A change of positions must come with a new positionVersion, or the old
// map is reused.
bool LampCoverageMap::draw(GLuint vertexArray, GLuint colorBuffer, std::int64_t count, std::uint64_t positionVersion,
                           const LampView& view, const QRect& area)
{
    // prepareTarget() comes last because it may allocate. If it replaces the texture it clears
    // built_, which triggers the rebuild below.
    if (!available() || count > maxLamps_ || !prepareTarget(view.devicePixels, flipped_))
        return false;
    if (!built_ || builtView_ != view || builtCount_ != count || builtPositions_ != positionVersion) {
        build(vertexArray, count, view);
        built_ = true;
        builtView_ = view;
        builtCount_ = count;
        builtPositions_ = positionVersion;
    }
    // Clipped to the window; if nothing overlaps, the scissor box is empty and no sample is
    // touched.
    lookUp(colorBuffer, area.intersected(QRect(QPoint(0, 0), view.devicePixels)));
    return true;
}

// Uses the direction sameOffscreen() found, and does nothing where the entry point is missing.
void LampCoverageMap::layOutAsWindow()
{
    if (framebufferParameteri_)
        framebufferParameteri_(GL_FRAMEBUFFER, kFramebufferFlipY, offscreenFlipped_ ? GL_TRUE : GL_FALSE);
}

// The result says whether the window was drawn on, not whether the comparison succeeded. A window
// that is too small leaves the check pending for a later call.
bool LampCoverageMap::check(QSize devicePixels)
{
    if (!programsReady_ || check_ != Check::NotYet || devicePixels.width() < kCheckPixels
        || devicePixels.height() < kCheckPixels)
        return false;
    const CheckPattern pattern = checkPattern(devicePixels);
    const auto count = static_cast<std::int64_t>(pattern.positions.size());
    GLuint buffers[2] = {0, 0};
    GLuint vertexArray = 0;
    glGenBuffers(2, buffers);
    glGenVertexArrays(1, &vertexArray);
    glBindVertexArray(vertexArray);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(pattern.positions.size() * sizeof(LampPosition)),
                 pattern.positions.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(pattern.colors.size() * sizeof(LampColor)),
                 pattern.colors.data(), GL_STATIC_DRAW);
    setUpLampAttributes(*this, buffers[0], buffers[1]);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);

    LampView view;
    // One world unit is one device pixel, with y = 0 at the top; scale and ratio keep their
    // default of 1.
    view.worldToClip.ortho(0.0f, static_cast<float>(devicePixels.width()), static_cast<float>(devicePixels.height()),
                           0.0f, -1.0f, 1.0f);
    view.devicePixels = devicePixels;
    glClear(GL_COLOR_BUFFER_BIT);
    drawPoints_(vertexArray, count, view);
    // These pixels are the reference for both comparisons, so they are read before anything else
    // overwrites the corner.
    const std::vector<std::uint8_t> points = checkPixels();

    check_ = sameAsPoints(vertexArray, buffers[1], count, view, points) ? Check::Same : Check::Different;
    if (check_ == Check::Different)
        qInfo("Orvane lamp coverage map not used: it does not draw the same pixels here.");
    offscreen_ = sameOffscreen(vertexArray, count, view, points) ? Check::Same : Check::Different;
    if (offscreen_ == Check::Different)
        qInfo("Orvane canvas draws large scenes directly: an off-screen picture does not show the same pixels here.");
    glDeleteVertexArrays(1, &vertexArray);
    glDeleteBuffers(2, buffers);
    return true;
}

// Reads the bound read framebuffer from its bottom-left corner. A row is 64 × 4 = 256 bytes, a
// multiple of the default pack alignment of 4, so rows have no padding.
std::vector<std::uint8_t> LampCoverageMap::checkPixels()
{
    std::vector<std::uint8_t> read(4 * kCheckPixels * kCheckPixels);
    glReadPixels(0, 0, kCheckPixels, kCheckPixels, GL_RGBA, GL_UNSIGNED_BYTE, read.data());
    return read;
}

bool LampCoverageMap::sameAsPoints(GLuint vertexArray, GLuint colorBuffer, std::int64_t count, const LampView& view,
                                   const std::vector<std::uint8_t>& points)
{
    // The driver may lay the window's rows out either way; the map must match it.
    bool same = false;
    for (const bool flipped : {true, false}) {
        if (flipped && !canFlip_)
            continue;
        if (!prepareTarget(view.devicePixels, flipped))
            continue;
        glClear(GL_COLOR_BUFFER_BIT);
        // Calls build() and lookUp() directly, since draw() would refuse while check_ is still
        // undecided.
        build(vertexArray, count, view);
        lookUp(colorBuffer, QRect(0, 0, kCheckPixels, kCheckPixels));
        if (checkPixels() == points) {
            same = true;
            break;
        }
    }
    // The trial builds are not counted, so builds() starts from zero for real draws.
    builds_ = 0;
    // Only the way the rows run is kept: a small scene may never want the map.
    freeTarget();
    return same;
}

// Draws the pattern into a temporary framebuffer, copies it to the window and compares the corner
// with the reference. The window's binding is queried because it need not be framebuffer 0.
bool LampCoverageMap::sameOffscreen(GLuint vertexArray, std::int64_t count, const LampView& view,
                                    const std::vector<std::uint8_t>& points)
{
    GLint window = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &window);
    GLint samples = 0;
    glGetIntegerv(GL_SAMPLES, &samples);
    while (glGetError() != GL_NO_ERROR) {
    }
    GLuint framebuffer = 0;
    GLuint color = 0;
    glGenFramebuffers(1, &framebuffer);
    glGenRenderbuffers(1, &color);
    glBindRenderbuffer(GL_RENDERBUFFER, color);
    const QSize size = view.devicePixels;
    // A blit between multisampled framebuffers needs equal sample counts, so the buffer takes the
    // window's.
    if (samples > 1)
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA8, size.width(), size.height());
    else
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, size.width(), size.height());
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color);
    bool same = false;
    for (const bool flipped : {true, false}) {
        if (flipped && !canFlip_)
            continue;
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        if (framebufferParameteri_)
            framebufferParameteri_(GL_FRAMEBUFFER, kFramebufferFlipY, flipped ? GL_TRUE : GL_FALSE);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
            continue;
        glClear(GL_COLOR_BUFFER_BIT);
        drawPoints_(vertexArray, count, view);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(window));
        glBlitFramebuffer(0, 0, size.width(), size.height(), 0, 0, size.width(), size.height(), GL_COLOR_BUFFER_BIT,
                          GL_NEAREST);
        glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(window));
        // The error test matters: after a failed blit the window could still show the matching
        // pattern from sameAsPoints(), and the comparison would succeed wrongly.
        if (glGetError() == GL_NO_ERROR && checkPixels() == points) {
            same = true;
            offscreenFlipped_ = flipped;
            break;
        }
    }
    // An attempt skipped as incomplete leaves the temporary framebuffer bound, so the window's is
    // bound again before the deletion.
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(window));
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteRenderbuffers(1, &color);
    return same;
}

} // namespace orvane
