/*
 * Draws points, lines and textured quads with OpenGL 3.3 Core and owns the GL objects this takes.
 * initialize() comes first, with the context current; after that, uploads fill the vertex buffers
 * and draws read them through vertex arrays recorded once. A window frame starts with
 * beginFrame(). A slow picture can instead be drawn piece by piece into an offscreen target:
 * preparePicture(), bindPictureInProgress(), the draws with pieceQueued(), finishPicture(), then
 * showFinishedPicture(). The draws share GL state, above all blending, which they expect to find
 * switched on.
 */
#include "shell/CanvasRenderer.h"

#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <QtGlobal>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace orvane {

namespace {

// The canvas has no other renderer, so the program cannot go on. It ends with the message and
// exit status 1 rather than an abort, so a script or the self-check sees a failure, not a crash.
[[noreturn]] void stopProgram(const QByteArray& message)
{
    qCritical("%s", message.constData());
    // _Exit skips the usual flushing of streams, so the message could be lost without this.
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

// The pair compares major before minor: 4.0 passes, 3.2 does not. OpenGL ES is refused first,
// because its version numbers mean something else.
bool hasCoreContext33()
{
    const QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context || !context->isValid() || context->isOpenGLES())
        return false;
    const QSurfaceFormat format = context->format();
    return format.version() >= qMakePair(3, 3);
}

// Every line, outline and grid dot has one colour at all its vertices, so the colour is flat: the
// same pixels, without interpolating it along millions of wires.
const char* const kLineVertexShader = R"(#version 330 core
layout(location = 0) in vec2 inPosition;
layout(location = 1) in vec4 inColor;
uniform mat4 worldToClip;
flat out vec4 vertexColor;
void main()
{
    gl_Position = worldToClip * vec4(inPosition, 0.0, 1.0);
    gl_PointSize = 1.0;
    vertexColor = inColor;
}
)";

// The flat qualifier and the name have to match the vertex shader's output, or the program does
// not link.
const char* const kLineFragmentShader = R"(#version 330 core
flat in vec4 vertexColor;
out vec4 fragmentColor;
void main()
{
    fragmentColor = vertexColor;
}
)";

const char* const kImageVertexShader = R"(#version 330 core
layout(location = 0) in vec2 inPosition;
layout(location = 1) in vec2 inTexCoord;
uniform mat4 worldToClip;
out vec2 texCoord;
void main()
{
    gl_Position = worldToClip * vec4(inPosition, 0.0, 1.0);
    texCoord = inTexCoord;
}
)";

// Opacity scales alpha alone and leaves the colour as it is, which suits the blend function
// SRC_ALPHA, ONE_MINUS_SRC_ALPHA.
const char* const kImageFragmentShader = R"(#version 330 core
in vec2 texCoord;
uniform sampler2D imageTexture;
uniform float layerOpacity;
out vec4 fragmentColor;
void main()
{
    vec4 texel = texture(imageTexture, texCoord);
    fragmentColor = vec4(texel.rgb, texel.a * layerOpacity);
}
)";

// Never returns null: a shader that fails to compile or link ends the program. The %s in `failure`
// is replaced as text by the log, not used as a printf format.
std::unique_ptr<QOpenGLShaderProgram> buildProgram(const QByteArray& vertex, const QByteArray& fragment,
                                                   const char* failure)
{
    auto program = std::make_unique<QOpenGLShaderProgram>();
    if (!program->addShaderFromSourceCode(QOpenGLShader::Vertex, vertex) ||
        !program->addShaderFromSourceCode(QOpenGLShader::Fragment, fragment) || !program->link())
        stopProgram(QByteArray(failure).replace("%s", program->log().toUtf8()));
    return program;
}

// Position in world units, then the texture coordinate. setUpVertexArray() relies on this layout,
// with u at byte 8.
struct ImageVertex {
    float x, y, u, v;
};
static_assert(sizeof(ImageVertex) == 16, "image vertices are 4 packed floats");

// Indexed by Buffer, so a buffer added or moved in that enum needs the same change here.
constexpr std::array<unsigned int, 7> kUsage{GL_DYNAMIC_DRAW, GL_STATIC_DRAW, GL_DYNAMIC_DRAW, GL_DYNAMIC_DRAW,
                                             GL_DYNAMIC_DRAW, GL_DYNAMIC_DRAW, GL_STREAM_DRAW};

} // namespace

CanvasRenderer::CanvasRenderer() = default;

// Frees no texture or framebuffer names; release() has to run before, while the context is still
// current.
CanvasRenderer::~CanvasRenderer() = default;

// Builds everything in the order of its dependencies: functions, programs, all buffers, then the
// vertex arrays, then coverage_. Failures end the program, so ready_ is reached only with a
// complete set.
void CanvasRenderer::initialize()
{
    if (ready_)
        release(); // a second initialisation must not leak the first set of objects
    // Without a context (no GL on the platform) the function table would be read from nothing.
    if (!hasCoreContext33() || !initializeOpenGLFunctions())
        stopProgram("Orvane requires a working OpenGL 3.3 Core context.");
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_PROGRAM_POINT_SIZE);

    // Preset so that a query that writes nothing still leaves a usable range. A driver limit of 64
    // gives 64, one of 2048 is cut to 96.
    GLfloat range[2] = {1.0f, 96.0f};
    glGetFloatv(GL_ALIASED_POINT_SIZE_RANGE, range);
    maxPointDiameter_ = std::clamp(range[1], 1.0f, 96.0f);

    lampProgram_ = buildProgram(lampShaderSource(QOpenGLShader::Vertex, false),
                                lampShaderSource(QOpenGLShader::Fragment, false),
                                "Orvane OpenGL shader initialization failed: %s");
    lineProgram_ =
        buildProgram(kLineVertexShader, kLineFragmentShader, "Orvane OpenGL edge shader initialization failed: %s");
    imageProgram_ =
        buildProgram(kImageVertexShader, kImageFragmentShader, "Orvane OpenGL image shader initialization failed: %s");

    qInfo("Orvane OpenGL renderer: %s; version: %s", reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
          reinterpret_cast<const char*>(glGetString(GL_VERSION)));

    for (std::size_t b = 0; b < BufferCount; ++b) {
        buffers_[b] = QOpenGLBuffer(QOpenGLBuffer::VertexBuffer);
        arrays_[b] = std::make_unique<QOpenGLVertexArrayObject>();
        if (!buffers_[b].create() || !arrays_[b]->create())
            stopProgram("Orvane could not create OpenGL buffers.");
        allocated_[b] = 0;
        filled_[b] = 0;
    }
    strideArray_ = std::make_unique<QOpenGLVertexArrayObject>();
    if (!strideArray_->create())
        stopProgram("Orvane could not create OpenGL buffers.");
    // A loop of its own because the array of LampBuffer also reads LampColorBuffer, which has to
    // exist by then.
    for (std::size_t b = 0; b < BufferCount; ++b)
        setUpVertexArray(static_cast<Buffer>(b));
    // The callback captures this, so the renderer has to stay at its address while coverage_ can
    // call it. It draws through the same program as the direct lamp draws.
    coverage_.initialize([this](GLuint vertexArray, std::int64_t count, const LampView& view) {
        drawLampArray(vertexArray, count, view);
    });
    ready_ = true;
}

// Records the attribute layout of one buffer in its vertex array. The array keeps the buffer's
// name and not its storage, so later uploads, even with new storage, need no second set-up.
void CanvasRenderer::setUpVertexArray(Buffer buffer)
{
    arrays_[buffer]->bind();
    buffers_[buffer].bind();
    if (buffer == LampBuffer) {
        setUpLampAttributes(*this, buffers_[LampBuffer].bufferId(), buffers_[LampColorBuffer].bufferId());
    } else if (buffer == EdgeBuffer) {
        // Two floats for the position, then four colour bytes at byte 8. GL_TRUE normalises them,
        // so 255 reaches the shader as 1.0.
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(LineVertex), reinterpret_cast<void*>(0));
        glEnableVertexAttribArray(1);
        glVertexAttribPointer(1, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(LineVertex), reinterpret_cast<void*>(8));
    } else if (buffer == LampColorBuffer) {
        // Read through LampBuffer's vertex array.
    } else if (buffer == ImageBuffer) {
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(ImageVertex), reinterpret_cast<void*>(0));
        glEnableVertexAttribArray(1);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(ImageVertex), reinterpret_cast<void*>(8));
    } else {
        // The remaining buffers hold LampVertex: position at byte 0, four colour floats at 8 and
        // one more float at 24, since 8 + 4 x 4 = 24.
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(LampVertex), reinterpret_cast<void*>(0));
        glEnableVertexAttribArray(1);
        glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, sizeof(LampVertex), reinterpret_cast<void*>(8));
        glEnableVertexAttribArray(2);
        glVertexAttribPointer(2, 1, GL_FLOAT, GL_FALSE, sizeof(LampVertex), reinterpret_cast<void*>(24));
    }
    arrays_[buffer]->release();
    buffers_[buffer].release();
}

// Gives back the GL objects and leaves the renderer ready for another initialize(). It calls GL at
// once, so the context used in initialize() has to be current.
void CanvasRenderer::release()
{
    // Comes first so that the GPU is done with the objects before they go; it also deletes the
    // fence.
    finishDrawing();
    releasePicture();
    coverage_.release();
    for (auto& [id, texture] : textures_)
        deleteTexture(texture.name);
    textures_.clear();
    if (strideArray_)
        strideArray_->destroy();
    strideArray_.reset();
    for (std::size_t b = 0; b < BufferCount; ++b) {
        if (arrays_[b])
            arrays_[b]->destroy();
        arrays_[b].reset();
        buffers_[b].destroy();
        // With 0 recorded, the next write() cannot take the in-place path and allocates storage
        // for the new buffer.
        allocated_[b] = 0;
        filled_[b] = 0;
    }
    lampProgram_.reset();
    lineProgram_.reset();
    imageProgram_.reset();
    ready_ = false;
}

// Sets the state that draws rely on anew, since other code that draws in the same context, such as
// QPainter, may have changed it.
void CanvasRenderer::setUpDrawing(QSize devicePixels)
{
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_SCISSOR_TEST);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_PROGRAM_POINT_SIZE);
    glViewport(0, 0, devicePixels.width(), devicePixels.height());
}

void CanvasRenderer::beginFrame(QSize devicePixels, bool checkCoverage)
{
    setUpDrawing(devicePixels);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // The coverage map's one check draws into the window, so it comes before anything else is drawn.
    if (checkCoverage && coverage_.check(devicePixels))
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void CanvasRenderer::write(Buffer buffer, const void* data, std::size_t bytes)
{
    buffers_[buffer].bind();
    // New bytes that fit the buffer and fill at least half of it are written into it: new storage
    // of tens of megabytes has every page of it touched afresh, which took the window 100-200 ms
    // when an edit of a few lamps of a large project changed the size by a little.
    const std::size_t held = allocated_[buffer];
    // With 40 MB held, 30 MB are written in place, while 15 MB get new storage, so a large buffer
    // is not kept for little data. Zero bytes always take the other path, which empties the
    // buffer.
    if (bytes > 0 && bytes <= held && bytes >= held / 2) {
        glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(bytes), data);
    } else {
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(bytes), bytes > 0 ? data : nullptr, kUsage[buffer]);
        allocated_[buffer] = bytes;
    }
    // May be less than allocated_; bytes beyond it are leftovers of an earlier upload.
    filled_[buffer] = bytes;
    buffers_[buffer].release();
}

void CanvasRenderer::upload(Buffer buffer, const std::vector<LampVertex>& vertices)
{
    write(buffer, vertices.data(), vertices.size() * sizeof(LampVertex));
}

void CanvasRenderer::uploadLines(const FilledLaterList<LineVertex>& vertices)
{
    write(EdgeBuffer, vertices.data(), vertices.size() * sizeof(LineVertex));
}

void CanvasRenderer::uploadLampPositions(const std::vector<LampPosition>& positions)
{
    // Goes up with each upload of positions and is passed to coverage_.draw(), so two draws with
    // the same number saw the same positions.
    ++lampPositionUploads_;
    write(LampBuffer, positions.data(), positions.size() * sizeof(LampPosition));
}

void CanvasRenderer::uploadLampColors(const std::vector<LampColor>& colors)
{
    write(LampColorBuffer, colors.data(), colors.size() * sizeof(LampColor));
}

// Overwrites the colours from `firstLamp` on and leaves the others alone. `bytes` holds packed
// LampColor values.
void CanvasRenderer::uploadLampColors(std::size_t firstLamp, std::span<const std::uint8_t> bytes)
{
    const std::size_t offset = firstLamp * sizeof(LampColor);
    // Measured against filled_ and not allocated_, so leftovers of a larger upload are out of
    // reach. A range that does not fit is ignored as a whole, not clipped.
    if (bytes.empty() || offset + bytes.size() > filled_[LampColorBuffer])
        return;
    buffers_[LampColorBuffer].bind();
    glBufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(bytes.size()),
                    bytes.data());
    buffers_[LampColorBuffer].release();
}

void CanvasRenderer::drawLampArray(GLuint vertexArray, std::int64_t count, const LampView& view, std::int64_t first)
{
    // Narrowed to 32 bits because GL draw calls take such counts, so `first` and `count` have to
    // fit.
    drawLampArray(vertexArray, {VertexRange{static_cast<std::int32_t>(first), static_cast<std::int32_t>(count)}}, view);
}

// The lamp draws of this class, and those coverage_ asks for by its callback, all end here, so
// they share uniforms and step size. The vertex array decides which buffers and which stride are
// read.
void CanvasRenderer::drawLampArray(GLuint vertexArray, const std::vector<VertexRange>& ranges, const LampView& view)
{
    lampProgram_->bind();
    lampProgram_->setUniformValue("worldToClip", view.worldToClip);
    lampProgram_->setUniformValue("viewScale", view.viewScale);
    lampProgram_->setUniformValue("devicePixelRatioValue", view.devicePixelRatio);
    lampProgram_->setUniformValue("maximumPointDiameter", view.maxPointDiameter);
    glBindVertexArray(vertexArray);
    for (const VertexRange& range : ranges)
        if (range.count > 0)
            drawArraysInSteps(*this, GL_POINTS, range.first, range.count, verticesPerDraw_);
    glBindVertexArray(0);
    lampProgram_->release();
}

void CanvasRenderer::drawLamps(Buffer buffer, std::int64_t count, const QMatrix4x4& worldToClip, float viewScale,
                               float devicePixelRatio)
{
    // The empty last field is the window size, which only drawLampsByCoverage() fills in.
    drawLampArray(arrays_[buffer]->objectId(), count,
                  LampView{worldToClip, viewScale, devicePixelRatio, maxPointDiameter_, {}});
}

void CanvasRenderer::drawLampRanges(const std::vector<VertexRange>& lamps, const QMatrix4x4& worldToClip,
                                    float viewScale, float devicePixelRatio)
{
    if (!lamps.empty())
        drawLampArray(arrays_[LampBuffer]->objectId(), lamps,
                      LampView{worldToClip, viewScale, devicePixelRatio, maxPointDiameter_, {}});
}

void CanvasRenderer::setVerticesPerDraw(GLsizei vertices)
{
    // Both copies have to stay equal, so that lamps drawn either way are split into steps of the
    // same size.
    verticesPerDraw_ = vertices;
    coverage_.setVerticesPerDraw(vertices);
}

// Thins out the lamps by reading the same buffers with a wider stride, so no data is copied. The
// ranges go to the draw unchanged and therefore count vertices of the strided array, not lamps of
// the buffer.
void CanvasRenderer::drawEveryNthLamp(const std::vector<VertexRange>& ranges, std::int64_t every,
                                      const QMatrix4x4& worldToClip, float viewScale, float devicePixelRatio)
{
    // A step of 0 or less becomes 1, which draws all lamps of the ranges.
    every = std::clamp<std::int64_t>(every, 1, kMaxLampStride);
    if (ranges.empty())
        return;
    // A separate array, recorded again on each call, so that the one of LampBuffer keeps its plain
    // stride.
    strideArray_->bind();
    setUpLampAttributes(*this, buffers_[LampBuffer].bufferId(), buffers_[LampColorBuffer].bufferId(),
                        static_cast<GLsizei>(every));
    strideArray_->release();
    // The array buffer binding is not part of the vertex array, so releasing the array does not
    // undo it.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    drawLampArray(strideArray_->objectId(), ranges,
                  LampView{worldToClip, viewScale, devicePixelRatio, maxPointDiameter_, {}});
}

// Leaves the drawing to coverage_ and passes its answer on. It gets the colour buffer by name,
// next to the vertex array, and the upload count that tells it which positions it has.
bool CanvasRenderer::drawLampsByCoverage(std::int64_t count, const QMatrix4x4& worldToClip, float viewScale,
                                         float devicePixelRatio, QSize devicePixels, const QRect& area)
{
    return coverage_.draw(arrays_[LampBuffer]->objectId(), buffers_[LampColorBuffer].bufferId(), count,
                          lampPositionUploads_,
                          LampView{worldToClip, viewScale, devicePixelRatio, maxPointDiameter_, devicePixels},
                          area);
}

void CanvasRenderer::drawLines(Buffer buffer, unsigned int mode, std::int64_t count, const QMatrix4x4& worldToClip,
                               bool blended)
{
    drawLineRanges(buffer, mode, {VertexRange{0, static_cast<std::int32_t>(count)}}, worldToClip, blended);
}

// Draws many ranges with few GL calls. `blended` = false switches blending off for this draw and
// back on afterwards, whatever it was before.
void CanvasRenderer::drawLineRanges(Buffer buffer, unsigned int mode, const std::vector<VertexRange>& ranges,
                                    const QMatrix4x4& worldToClip, bool blended)
{
    if (ranges.empty())
        return;
    lineProgram_->bind();
    lineProgram_->setUniformValue("worldToClip", worldToClip);
    arrays_[buffer]->bind();
    if (!blended)
        glDisable(GL_BLEND);
    if (ranges.size() == 1) {
        drawArraysInSteps(*this, mode, ranges.front().first, ranges.front().count, verticesPerDraw_);
    } else {
        // Ranges go in groups of about verticesPerDraw_ vertices, for the reason drawArraysInSteps gives.
        DrawStepFence fence(*this);
        std::size_t r = 0;
        while (r < ranges.size()) {
            rangeFirsts_.clear();
            rangeCounts_.clear();
            // With a limit of 100 and ranges of 40, 50, 30 and 250 vertices, 40 and 50 go in one
            // call, 30 in the next, and 250 is too large for a group and is split up by
            // drawArraysInSteps.
            if (ranges[r].count > verticesPerDraw_) {
                drawArraysInSteps(*this, mode, ranges[r].first, ranges[r].count, verticesPerDraw_);
                ++r;
                continue;
            }
            std::int64_t vertices = 0;
            while (r < ranges.size() && (rangeCounts_.empty() || vertices + ranges[r].count <= verticesPerDraw_)) {
                rangeFirsts_.push_back(ranges[r].first);
                rangeCounts_.push_back(ranges[r].count);
                vertices += ranges[r].count;
                ++r;
            }
            glMultiDrawArrays(mode, rangeFirsts_.data(), rangeCounts_.data(), static_cast<GLsizei>(rangeFirsts_.size()));
            fence.stepQueued();
        }
    }
    if (!blended)
        glEnable(GL_BLEND);
    arrays_[buffer]->release();
    lineProgram_->release();
}

// `corners` run around the quad from the image's top left: 0 gets texture coordinate (0,0), 1
// (1,0), 2 (1,1) and 3 (0,1). The quad may be rotated or skewed, as each corner is placed by
// itself.
void CanvasRenderer::drawImage(unsigned int texture, const std::array<QPointF, 4>& corners, float opacity,
                               const QMatrix4x4& worldToClip)
{
    const auto vertex = [&](std::size_t corner, float u, float v) {
        return ImageVertex{static_cast<float>(corners[corner].x()), static_cast<float>(corners[corner].y()), u, v};
    };
    // Two triangles, 0-1-2 and 0-2-3, that share the diagonal.
    const std::array<ImageVertex, 6> quad{vertex(0, 0, 0), vertex(1, 1, 0), vertex(2, 1, 1),
                                          vertex(0, 0, 0), vertex(2, 1, 1), vertex(3, 0, 1)};
    buffers_[ImageBuffer].bind();
    glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad.data(), GL_DYNAMIC_DRAW);
    buffers_[ImageBuffer].release();

    imageProgram_->bind();
    imageProgram_->setUniformValue("worldToClip", worldToClip);
    // Texture unit 0, the one made active below.
    imageProgram_->setUniformValue("imageTexture", 0);
    imageProgram_->setUniformValue("layerOpacity", opacity);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    arrays_[ImageBuffer]->bind();
    glDrawArrays(GL_TRIANGLES, 0, 6);
    arrays_[ImageBuffer]->release();
    glBindTexture(GL_TEXTURE_2D, 0);
    imageProgram_->release();
}

// Makes the two offscreen targets, or keeps them and their contents when size and sample count are
// unchanged. Index 0 is the finished picture, index 1 the one in progress. False means that no
// picture can be drawn offscreen. On each return the window's framebuffer is bound.
bool CanvasRenderer::preparePicture(QSize devicePixels, GLuint windowFramebuffer)
{
    // The targets take the window's sample count, so that the same draws cover the same samples.
    glBindFramebuffer(GL_FRAMEBUFFER, windowFramebuffer);
    GLint samples = 0;
    glGetIntegerv(GL_SAMPLES, &samples);
    if (pictureFramebuffers_[0] != 0 && pictureSize_ == devicePixels && pictureSamples_ == samples)
        return true;
    releasePicture();
    // Only where the first frame's check found how to lay rows out as the window does: a driver
    // may cover samples a little differently the other way round.
    if (devicePixels.isEmpty() || !coverage_.offscreenSameAsWindow())
        return false;
    // Drains errors left by earlier calls, so that the test at the end judges only the calls made
    // here.
    while (glGetError() != GL_NO_ERROR) {
    }
    glGenFramebuffers(2, pictureFramebuffers_.data());
    glGenRenderbuffers(2, pictureColors_.data());
    bool complete = true;
    for (std::size_t t = 0; t < 2; ++t) {
        glBindRenderbuffer(GL_RENDERBUFFER, pictureColors_[t]);
        if (samples > 1)
            glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA8, devicePixels.width(),
                                             devicePixels.height());
        else
            glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, devicePixels.width(), devicePixels.height());
        glBindFramebuffer(GL_FRAMEBUFFER, pictureFramebuffers_[t]);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, pictureColors_[t]);
        // Applies to the framebuffer bound at the moment, hence inside the loop.
        coverage_.layOutAsWindow();
        complete = complete && glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    }
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, windowFramebuffer);
    if (!complete || glGetError() != GL_NO_ERROR) {
        releasePicture();
        return false;
    }
    // Recorded after success only; a failed attempt leaves no targets, so the next call tries
    // again.
    pictureSize_ = devicePixels;
    pictureSamples_ = samples;
    ++pictureTargetsMade_;
    return true;
}

void CanvasRenderer::bindPictureInProgress(QSize devicePixels)
{
    glBindFramebuffer(GL_FRAMEBUFFER, pictureFramebuffers_[1]);
    // Between frames, so the state beginFrame sets is set here too; a frame with the painter's
    // rubber band also leaves multisampling off.
    setUpDrawing(devicePixels);
    glEnable(GL_MULTISAMPLE);
}

void CanvasRenderer::pieceQueued()
{
    // Hands in the previous fence and keeps the one returned, so at most one is held here, for
    // finishDrawing() to delete.
    lastPiece_ = queueDrawStep(*this, lastPiece_);
}

void CanvasRenderer::finishDrawing()
{
    // Blocks until the GPU has carried out all queued commands, after which nobody needs the
    // fence.
    glFinish();
    if (lastPiece_)
        glDeleteSync(lastPiece_);
    lastPiece_ = nullptr;
}

void CanvasRenderer::bindWindow(GLuint windowFramebuffer, QSize devicePixels)
{
    glBindFramebuffer(GL_FRAMEBUFFER, windowFramebuffer);
    glViewport(0, 0, devicePixels.width(), devicePixels.height());
}

// Swaps the names and copies no pixels. The target now in progress still holds the older picture,
// so it has to be cleared, as clearTarget() does, before the next one is drawn. Colours move along
// with framebuffers to keep the pairs together.
void CanvasRenderer::finishPicture()
{
    std::swap(pictureFramebuffers_[0], pictureFramebuffers_[1]);
    std::swap(pictureColors_[0], pictureColors_[1]);
    pictureFinished_ = true;
}

void CanvasRenderer::showFinishedPicture(GLuint windowFramebuffer, QSize devicePixels)
{
    glBindFramebuffer(GL_READ_FRAMEBUFFER, pictureFramebuffers_[0]);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, windowFramebuffer);
    // Equal rectangles and GL_NEAREST make a one-to-one copy. Between multisampled framebuffers GL
    // demands equal sample counts and unscaled rectangles, the reason preparePicture() rebuilds
    // the targets when either changes.
    glBlitFramebuffer(0, 0, devicePixels.width(), devicePixels.height(), 0, 0, devicePixels.width(),
                      devicePixels.height(), GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, windowFramebuffer);
}

void CanvasRenderer::clearTarget()
{
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    // Colour alone, since the offscreen targets have no depth buffer.
    glClear(GL_COLOR_BUFFER_BIT);
}

void CanvasRenderer::releasePicture()
{
    // Testing the first name is enough, because both pairs are generated together.
    if (pictureFramebuffers_[0] != 0) {
        glDeleteFramebuffers(2, pictureFramebuffers_.data());
        glDeleteRenderbuffers(2, pictureColors_.data());
    }
    pictureFramebuffers_ = {};
    pictureColors_ = {};
    pictureSize_ = QSize();
    pictureSamples_ = 0;
    // New targets hold nothing to show until finishPicture() has run again.
    pictureFinished_ = false;
}

void CanvasRenderer::deleteTexture(unsigned int name)
{
    if (name != 0)
        glDeleteTextures(1, &name);
}

// Returns the layer's texture, decoding and uploading it on first use; 0 means there is nothing to
// draw. Failures are not cached, so the next call tries again.
unsigned int CanvasRenderer::referenceTexture(const DesignLayer& layer)
{
    if (const auto cached = textures_.find(layer.id); cached != textures_.end()) {
        // Compares the pointers and not the image bytes. A changed image has to come as a new
        // object; bytes altered in place would keep the old texture.
        if (cached->second.bytes == layer.image)
            return cached->second.name;
        deleteTexture(cached->second.name);
        textures_.erase(cached);
    }
    if (!layer.image || layer.image->empty())
        return 0;

    // Decoded strictly in the recorded format (".png" reads as "png"), never by sniffing the bytes.
    const QByteArray format = QByteArray::fromStdString(layer.imageFormat.size() > 1 ? layer.imageFormat.substr(1) : "");
    // RGBA8888 has straight alpha, as the blending expects, and the byte order that GL_RGBA reads.
    // An unknown format yields a null image and is reported below.
    const QImage decoded =
        format.isEmpty()
            ? QImage()
            : QImage::fromData(layer.image->data(),
                               static_cast<int>(std::min<std::size_t>(layer.image->size(), INT_MAX)), format.constData())
                  .convertToFormat(QImage::Format_RGBA8888);
    // The size has to be the one recorded in the layer, so an image that decodes to other
    // dimensions is refused.
    if (decoded.isNull() || decoded.width() != layer.pixelWidth || decoded.height() != layer.pixelHeight) {
        qWarning("Orvane reference image layer could not be decoded: %s", layer.id.c_str());
        return 0;
    }

    while (glGetError() != GL_NO_ERROR) {
    }
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // The default minifying filter needs mipmaps, and none are made; without this line the texture
    // would be incomplete and sample as black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Row 0 of the image lands at v = 0, the top edge of the placed quad.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, decoded.width(), decoded.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 decoded.constBits());
    glBindTexture(GL_TEXTURE_2D, 0);
    // This is where an image larger than the GPU's texture limit shows up, as glTexImage2D reports
    // it only as an error.
    if (glGetError() != GL_NO_ERROR || name == 0) {
        deleteTexture(name);
        qWarning("Orvane reference image GPU upload failed: %s", layer.id.c_str());
        return 0;
    }
    textures_[layer.id] = CachedTexture{name, layer.image};
    return name;
}

// Deletes the textures of layers that are gone or are no longer reference images. Only id and kind
// count; a replaced image is dealt with in referenceTexture().
void CanvasRenderer::pruneTextures(const LayerSettings& layers)
{
    for (auto it = textures_.begin(); it != textures_.end();) {
        const bool kept = std::any_of(layers.layers.begin(), layers.layers.end(), [&](const DesignLayer& layer) {
            return layer.kind == DesignLayer::ReferenceImage && layer.id == it->first;
        });
        if (kept) {
            ++it;
            continue;
        }
        deleteTexture(it->second.name);
        // erase() returns the next entry, so the iterator is not advanced again here.
        it = textures_.erase(it);
    }
}

} // namespace orvane
