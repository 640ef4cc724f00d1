#pragma once

#include "model/LayerSettings.h"
#include "shell/CanvasScene.h"
#include "shell/LampCoverageMap.h"

#include <QMatrix4x4>
#include <QOpenGLBuffer>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLVertexArrayObject>
#include <QPointF>
#include <QSize>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

class QOpenGLShaderProgram;

namespace orvane {

// The canvas's OpenGL objects: three programs, seven vertex buffers with a vertex array each, and
// the reference-image textures. Every call needs the canvas window's context current.
class CanvasRenderer : protected QOpenGLFunctions_3_3_Core {
public:
    enum Buffer : std::size_t {
        LampBuffer = 0,
        EdgeBuffer = 1,
        GridBuffer = 2,
        PreviewLampBuffer = 3,
        OutlineBuffer = 4,
        ImageBuffer = 5,
        LampColorBuffer = 6, // the colours of LampBuffer's lamps
        BufferCount = 7
    };

    CanvasRenderer();
    ~CanvasRenderer();
    CanvasRenderer(const CanvasRenderer&) = delete;
    CanvasRenderer& operator=(const CanvasRenderer&) = delete;

    // Builds everything; a context without OpenGL 3.3 core, a shader that does not build or
    // buffers that cannot be made end the process, since the canvas has no other renderer.
    void initialize();
    // Frees textures, buffers, vertex arrays and programs.
    void release();
    bool isReady() const { return ready_; }
    // The driver's largest point size, at most 96 pixels.
    float maxPointDiameter() const { return maxPointDiameter_; }

    // Resets the state a painter may have changed and clears to opaque black. With `checkCoverage`
    // false the coverage map's check waits for a later frame.
    void beginFrame(QSize devicePixels, bool checkCoverage = true);
    // Whether the coverage map's check is still to run.
    bool coverageCheckPending() const { return coverage_.checkPending(); }
    void upload(Buffer buffer, const std::vector<LampVertex>& vertices);
    // The line segments into EdgeBuffer.
    void uploadLines(const FilledLaterList<LineVertex>& vertices);
    // The canvas lamps: positions with radii, and colours; a list of the size already held is
    // written in place, so a new animation frame moves 4 bytes a lamp and keeps the positions.
    void uploadLampPositions(const std::vector<LampPosition>& positions);
    void uploadLampColors(const std::vector<LampColor>& colors);
    // Rewrites the colours of the lamps from `firstLamp` on with `bytes` (4 a lamp) in place; the
    // list must already hold them.
    void uploadLampColors(std::size_t firstLamp, std::span<const std::uint8_t> bytes);
    // How many times the lamp positions were uploaded: a new frame of colours must not add one.
    std::uint64_t lampPositionUploads() const { return lampPositionUploads_; }
    // Round lamps sized in the vertex shader.
    void drawLamps(Buffer buffer, std::int64_t count, const QMatrix4x4& worldToClip, float viewScale,
                   float devicePixelRatio);
    // Some ranges of LampBuffer's lamps, in the order given: a part of drawLamps, the same pixels in
    // turn (lamps left out leave none in the window).
    void drawLampRanges(const std::vector<VertexRange>& lamps, const QMatrix4x4& worldToClip, float viewScale,
                        float devicePixelRatio);
    // Of every `every`-th lamp of LampBuffer (the first, then each `every` on), those numbered in
    // `ranges` in that count: a lighter picture of a large scene while the view moves.
    void drawEveryNthLamp(const std::vector<VertexRange>& ranges, std::int64_t every, const QMatrix4x4& worldToClip,
                          float viewScale, float devicePixelRatio);
    // The largest `every` drawEveryNthLamp takes (the driver's largest attribute stride).
    static constexpr std::int64_t kMaxLampStride = 170;
    // LampBuffer's lamps looked up in a map of which lamp covers each sample of the window, built
    // when the view, the window or the positions changed: a new set of opaque colours for the same
    // view costs one look-up a sample instead of a draw of every lamp. Only where this driver draws
    // the same pixels both ways (a beginFrame checks); false, drawing nothing, elsewhere.
    // `area`: the window pixels (origin bottom left) the lamps may cover.
    bool drawLampsByCoverage(std::int64_t count, const QMatrix4x4& worldToClip, float viewScale, float devicePixelRatio,
                             QSize devicePixels, const QRect& area);
    // How many times the coverage map was built.
    std::uint64_t lampCoverageBuilds() const { return coverage_.builds(); }
    // Splits larger draws into steps of this many vertices.
    void setVerticesPerDraw(GLsizei vertices);
    GLsizei verticesPerDraw() const { return verticesPerDraw_; }
    // GL_LINES, GL_LINE_STRIP or one-pixel GL_POINTS with the flat-colour program. Unblended is
    // only for opaque colours, where blending leaves the same pixels: it spares the rasteriser a
    // read of every covered sample.
    void drawLines(Buffer buffer, unsigned int mode, std::int64_t count, const QMatrix4x4& worldToClip,
                   bool blended = true);
    // The same for some ranges of the buffer's vertices, drawn in the order given.
    void drawLineRanges(Buffer buffer, unsigned int mode, const std::vector<VertexRange>& ranges,
                        const QMatrix4x4& worldToClip, bool blended = true);
    void drawImage(unsigned int texture, const std::array<QPointF, 4>& corners, float opacity,
                   const QMatrix4x4& worldToClip);

    // The resting picture: two off-screen targets of the window's size and sample count, one shown
    // while the other is drawn. False when they cannot be made (the window is then drawn directly).
    bool preparePicture(QSize devicePixels, GLuint windowFramebuffer);
    // Draws into the target being built from here on, or into the window again.
    void bindPictureInProgress(QSize devicePixels);
    void bindWindow(GLuint windowFramebuffer, QSize devicePixels);
    // The target being built becomes the finished picture.
    void finishPicture();
    bool hasFinishedPicture() const { return pictureFinished_; }
    // Counts the times the targets were made: a picture begun in others cannot go on in these.
    std::uint64_t pictureTargetsMade() const { return pictureTargetsMade_; }
    // Clears the bound target to opaque black, as beginFrame clears the window.
    void clearTarget();
    // Marks the end of one piece of a picture drawn in pieces: waits until the piece before it has
    // been drawn, so that the driver draws one piece while the next is queued. The last piece of a
    // step goes on being drawn between steps.
    void pieceQueued();
    // Sends what is queued to be drawn without waiting for it.
    void flushDrawing() { glFlush(); }
    // Waits until everything drawn so far is in its target.
    void finishDrawing();
    // Copies the finished picture into the window, sample for sample.
    void showFinishedPicture(GLuint windowFramebuffer, QSize devicePixels);
    void releasePicture();

    // The layer's texture, decoded and uploaded once per image-bytes object; 0 when it cannot be.
    unsigned int referenceTexture(const DesignLayer& layer);
    // Drops the textures of layers that are gone or no longer reference images.
    void pruneTextures(const LayerSettings& layers);
    std::size_t cachedTextureCount() const { return textures_.size(); }

private:
    struct CachedTexture {
        unsigned int name = 0;
        std::shared_ptr<const std::vector<unsigned char>> bytes;
    };

    void deleteTexture(unsigned int name);
    // The blending, point sizes and viewport every draw of the canvas expects.
    void setUpDrawing(QSize devicePixels);
    void drawLampArray(GLuint vertexArray, std::int64_t count, const LampView& view, std::int64_t first = 0);
    void drawLampArray(GLuint vertexArray, const std::vector<VertexRange>& ranges, const LampView& view);
    void setUpVertexArray(Buffer buffer);
    void write(Buffer buffer, const void* data, std::size_t bytes);

    std::unique_ptr<QOpenGLShaderProgram> lampProgram_;
    std::unique_ptr<QOpenGLShaderProgram> lineProgram_;
    std::unique_ptr<QOpenGLShaderProgram> imageProgram_;
    std::array<QOpenGLBuffer, BufferCount> buffers_;
    std::array<std::unique_ptr<QOpenGLVertexArrayObject>, BufferCount> arrays_;
    std::array<std::size_t, BufferCount> allocated_{}; // bytes of each buffer's storage
    std::array<std::size_t, BufferCount> filled_{};    // bytes written last, from the start
    std::unique_ptr<QOpenGLVertexArrayObject> strideArray_; // LampBuffer read with a stride
    std::uint64_t lampPositionUploads_ = 0;
    LampCoverageMap coverage_;
    std::unordered_map<std::string, CachedTexture> textures_;
    std::vector<int> rangeFirsts_; // staging for drawLineRanges
    std::vector<int> rangeCounts_;
    float maxPointDiameter_ = 96.0f;
    GLsizei verticesPerDraw_ = kVerticesPerDraw;
    bool ready_ = false;
    // The resting picture's targets: [0] finished, [1] in progress.
    std::array<GLuint, 2> pictureFramebuffers_{};
    std::array<GLuint, 2> pictureColors_{};
    QSize pictureSize_;
    int pictureSamples_ = 0;
    bool pictureFinished_ = false;
    std::uint64_t pictureTargetsMade_ = 0;
    GLsync lastPiece_ = nullptr; // the fence of the last piece of a picture queued
};

} // namespace orvane
