#pragma once

// Every limit the project keeps, declared once and used by name everywhere. Each bounds memory,
// time or a file's size so that no input, however large or hostile, can exhaust the machine.

#include <cstddef>
#include <cstdint>

namespace orvane {

// --- lamps, lines and identities
inline constexpr std::uint64_t kMaxProjectLamps = 2'000'000;   // background and line lamps together
inline constexpr std::int64_t kMaxLampsPerCommand = 300'000;   // one drawing command
inline constexpr std::uint64_t kMaxArrayPlaces = 300'001;      // the selection's own place is one of them
inline constexpr std::uint64_t kMaxArrayNewLamps = 300'000;
inline constexpr std::size_t kMaxArrayPathNodes = 300'000;
inline constexpr double kCoordinateLimit = 1e9;                // absolute value of a coordinate
inline constexpr double kMaxPlacement = 1e12;                  // image positions, sampling rectangles
inline constexpr double kMinGridSpacing = 0.000001;
// Largest base for new LampIds: 2^64 − 300,002, so that one command's lamps always fit above it.
inline constexpr std::uint64_t kLastAssignableLampBase = 18'446'744'073'709'251'614ull;

// --- curves
inline constexpr std::size_t kMinBezierNodes = 2;
inline constexpr std::size_t kMaxBezierNodes = 2048;
inline constexpr std::size_t kMaxPolylinePoints = 8192;
inline constexpr std::uint64_t kMaxPathLamps = kMaxProjectLamps;

// --- design layers and reference images
inline constexpr std::size_t kMaxDesignLayers = 256;
inline constexpr std::size_t kMaxLayerNameBytes = 1024;
inline constexpr std::size_t kMaxReferenceImageBytes = 33'554'432; // 32 MiB
inline constexpr std::int32_t kMaxReferenceImageSide = 16384;
inline constexpr std::int64_t kMaxReferenceImagePixels = 32'000'000;
inline constexpr std::int64_t kMaxProjectReferencePixels = 64'000'000;
inline constexpr double kMinReferenceImageScale = 0.000001;    // document units per pixel
inline constexpr double kMaxReferenceImageScale = 1'000'000.0;

// --- template mappings
inline constexpr std::uint64_t kMaxTemplateMappingCells = kMaxProjectLamps;
inline constexpr std::int32_t kMaxTemplateMappingSide = 8192;
inline constexpr std::int64_t kMaxTemplateMappingPixels = 16'777'216;
// How far, in pixels, a template's rounded height may stray from the lamp bounds' proportion;
// lamps that the rounding leaves this close past the picture's edge count as on it.
inline constexpr double kTemplateFitTolerance = 0.500001;
// How far, in design units, a lamp may have moved since its template mapping was made.
inline constexpr double kTemplatePositionTolerance = 0.000001;
inline constexpr std::int64_t kMaxTemplateMappingFileBytes = 268'435'456; // 256 MiB

// --- controllers
inline constexpr std::size_t kMaxControllers = 4096;
inline constexpr std::int32_t kMaxControllerPorts = 16;
inline constexpr std::int32_t kMaxLampsPerPort = 65535;
inline constexpr std::uint32_t kMaxControllerLamps = 1'048'560; // 16 ports of 65,535
inline constexpr std::int32_t kMaxControllerDeviceId = 65535;
// Controller protocol files: the frame count and a frame block's length are header fields of 24 and 16 bits.
inline constexpr std::size_t kProtocolHeaderBytes = 512;
inline constexpr std::uint64_t kMaxProtocolFrames = 16'777'215;
inline constexpr std::uint64_t kMaxProtocolFrameBytes = 65535;

// --- timeline and frames
inline constexpr std::size_t kMaxEffects = 128;
inline constexpr std::size_t kMaxEffectNameBytes = 1024;
inline constexpr std::size_t kMaxFramesPerEffect = 100'000;
inline constexpr std::uint64_t kMaxTimelineFrames = 1'000'000; // logical frames of all effects
inline constexpr std::int32_t kMaxFrameDurationMs = 60'000;
inline constexpr std::uint64_t kMaxResidentColorBytes = 250'000'000;
inline constexpr std::uint64_t kMaxColorSamples = 16'000'000'000ull; // colours of all frames

// --- frame generation
inline constexpr std::int32_t kMaxSamplingRasterSide = 8192;       // a raster sampled into lamp frames
inline constexpr std::int64_t kMaxSamplingRasterPixels = 16'777'216;
inline constexpr std::size_t kMaxListedVideoFrames = 100'000;     // frames listed for a ranged capture or a frame reader
inline constexpr std::uint64_t kMaxNetworkVideoBytes = 2'147'483'648; // 2 GiB, a downloaded or recorded video
inline constexpr int kMaxLiveCaptureSeconds = 600;
inline constexpr std::int32_t kMaxEffectGridSide = 8192;           // rows or columns of a directional effect
inline constexpr std::int64_t kMaxEffectGridCells = 8'388'608;
inline constexpr std::int32_t kMaxEffectGridHalvings = 32;
inline constexpr std::size_t kMaxPaletteColors = 4096;
inline constexpr std::int32_t kMaxPaletteSteps = 256;
inline constexpr std::int32_t kMaxTextCharacters = 16384;          // UTF-16 units of a text effect's plain text
inline constexpr std::int32_t kMaxTextHtmlUnits = 262'144;         // UTF-16 units of its rich text
inline constexpr std::int32_t kMaxTextFontPixels = 1024;
inline constexpr std::int32_t kMaxTextLayoutExtent = 65536;        // pixels along or across the lines
inline constexpr std::int64_t kMaxTextBitmapPixels = 16'777'216;
inline constexpr std::int32_t kMaxTextGap = 128;                   // character and line gaps, raster pixels
inline constexpr std::int32_t kMaxTextPixelsPerFrame = 64;
inline constexpr std::int32_t kMaxTextOffset = 8192;
inline constexpr std::int32_t kMaxTextFrameIndex = 2'000'000;
inline constexpr std::int32_t kMaxTextSamplingCells = 4096;        // text raster cells along each axis

// --- animation material
inline constexpr std::int64_t kMaxAnimationTimeUs = 3'600'000'000; // one hour
inline constexpr std::int64_t kMaxAnimationMediaSide = 8192;
inline constexpr std::int64_t kMaxAnimationFps = 120;
inline constexpr std::size_t kMaxAnimationAssets = 1024;
inline constexpr std::size_t kMaxAnimationCompositions = 128;
inline constexpr std::size_t kMaxAnimationLayers = 256;
inline constexpr std::size_t kMaxAnimationKeys = 100'000;
inline constexpr std::size_t kMaxAnimationWaveform = 1024;
inline constexpr std::size_t kMaxAnimationIdentityBytes = 128;
inline constexpr std::size_t kAnimationSignatureBytes = 64;
inline constexpr std::int64_t kMaxAnimationFrames = 100'000;      // frames of one composition
inline constexpr std::int64_t kMinAnimationDurationUs = 1000;      // a composition, a layer, an audio clip
inline constexpr std::size_t kMaxAnimationNameBytes = 1024;        // names and font families
inline constexpr std::size_t kMaxAnimationPathBytes = 32768;
inline constexpr std::size_t kMaxAnimationTextBytes = 65536;
inline constexpr std::int64_t kMaxAnimationMediaPixels = 16'777'216;
inline constexpr double kMaxAnimationFontSize = 4096.0;
inline constexpr double kMinAnimationLayerSide = 0.01;
inline constexpr double kMaxAnimationPlacement = 1'000'000.0;   // layer position and size
inline constexpr std::int32_t kAnimationCanvasLongSide = 2048;   // canvas pixels along the sampled rectangle's longer side
inline constexpr std::int32_t kMaxAnimationCanvasSide = 8192;
inline constexpr std::int64_t kMaxAnimationCanvasPixels = 16'777'216;
inline constexpr std::int32_t kAnimationPreviewSize = 960;       // longer side of the editor's preview picture
inline constexpr std::int64_t kAnimationPictureCacheBytes = 134'217'728; // 128 MiB of decoded still pictures per renderer
inline constexpr std::size_t kMaxActiveVideoLayers = 8;           // video layers playing in one frame
inline constexpr std::int64_t kMaxActiveVideoPixels = 67'108'864; // their decoded frames: 256 MiB at 4 bytes a pixel
inline constexpr std::int64_t kMaxMediaMetadataBytes = 131'072;    // what the probe tool may say about one file
inline constexpr std::size_t kMaxAudioPreviewVoices = 8;           // layers the editor's preview sounds at once
inline constexpr std::size_t kMediaCopyChunkBytes = 1'048'576;     // collecting media copies this much at a time
// Times typed in seconds saturate here: far outside every valid time, and the difference of two
// such times cannot overflow.
inline constexpr std::int64_t kAnimationTimeSaturationUs = 1'000'000'000'000'000;

// --- work on the GUI thread
// From this many lamps, refreshes that read the whole project (the canvas's scene, the project
// check) run on a worker and the window shows their result when it is ready.
inline constexpr std::uint64_t kLampsForBackgroundRefresh = 100'000;

// --- project files
inline constexpr std::int64_t kMaxJsonFileBytes = 536'870'912;   // 512 MiB, JSON and legacy project files
inline constexpr std::uint64_t kMaxJsonColorSamples = 50'000'000; // frames a JSON or legacy file may carry
inline constexpr std::uint64_t kMaxContainerBytes = 85'899'345'920;  // 80 GiB
inline constexpr std::uint64_t kMaxContainerIndexBytes = 134'217'728; // 128 MiB
// A design beyond the index keeps its JSON (lamp lists taken out) in stored blocks: below 256 MiB,
// what the JSON reader takes.
inline constexpr std::uint64_t kMaxContainerDesignJsonBytes = 268'435'455;
inline constexpr std::uint64_t kMinFrameBlockBytes = 1'048'576;       // 1 MiB
inline constexpr std::uint64_t kMaxFrameBlockBytes = 67'108'864;      // 64 MiB, raw and stored
inline constexpr std::uint64_t kMaxPackedFrameBytes = 10'000'000;     // one frame's packed colours
inline constexpr std::uint64_t kFrameReadCacheBytes = 134'217'728;    // 128 MiB of decoded frames and blocks
inline constexpr std::uint64_t kDefaultHistoryBytes = 10'737'418'240ull; // 10 GiB of undo history

// --- cloud previews
// The preview document the service makes of a project and the program reads: room for every lamp
// a project may hold (some 70 bytes of text each, with its slot's id).
inline constexpr std::int64_t kMaxPreviewDocumentBytes = 268'435'456; // 256 MiB

// --- DXF drawings
inline constexpr std::uint64_t kDxfMaxFileBytes = 134'217'728; // 128 MiB
inline constexpr std::uint64_t kDxfMaxPointBudget = kMaxProjectLamps;
inline constexpr std::uint64_t kDxfMaxGroupPairs = 4'000'000;  // lamp mode
// Every lamp carries its own copy of its line's name, so a long name on many lamps is refused as
// out of memory before it is copied rather than left to exhaust the machine.
inline constexpr std::uint64_t kDxfMaxLabelBytes = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kLampDxfMaxEntities = 1'000'000;
inline constexpr std::uint64_t kLampDxfMaxGeometry = 1'000'000;
inline constexpr std::size_t kLampDxfMaxPortLabels = 4096;
inline constexpr double kLampDxfCoordinateLimit = 1'000'000.0;
// Spatial-index work of one import: at least this many steps, or this many per object.
inline constexpr std::uint64_t kDxfMinTraversalSteps = 100'000'000;
inline constexpr std::uint64_t kDxfTraversalStepsPerObject = 8000;

// --- the controller catalogue
inline constexpr std::int64_t kControllerCatalogMaxBytes = 1'048'576;

// --- screen recording
inline constexpr int kMinRecordingRegionSide = 16; // logical pixels, each way
// --- MP4 video export
inline constexpr std::uint64_t kMaxVideoFrames = 100'000;
inline constexpr std::int32_t kMinVideoSide = 2;
inline constexpr std::int32_t kMaxVideoSide = 8192;
inline constexpr std::int64_t kMaxVideoPixels = 16'777'216;
inline constexpr double kMinVideoFps = 1.0;
inline constexpr double kMaxVideoFps = 120.0;
inline constexpr double kMaxMusicVolume = 2.0;
inline constexpr double kMaxMusicDelaySeconds = 86'400.0;
inline constexpr double kMinVideoLogoWidthPercent = 5.0;
inline constexpr double kMaxVideoLogoWidthPercent = 50.0;
inline constexpr std::int64_t kMaxCustomLogoBytes = 16'777'216;        // a logo the user picks
inline constexpr std::int64_t kMaxCustomLogoPixels = 16'000'000;
inline constexpr std::int64_t kMaxVideoImageFileBytes = 50'000'000;    // any image a video draws
inline constexpr std::int32_t kMaxVideoImageSide = 16384;
inline constexpr std::int64_t kMaxVideoImagePixels = 32'000'000;

// --- palette videos
inline constexpr std::int64_t kMaxPaletteVideoNameLength = 120;
inline constexpr std::int32_t kMaxPaletteVideoFrames = 100'000;
inline constexpr std::int32_t kMaxPaletteVideoFps = 120;
inline constexpr std::int32_t kMaxPaletteVideoSide = 8192;
inline constexpr std::int64_t kMaxPaletteVideoPixels = 16'777'216;
inline constexpr std::int64_t kMaxPaletteVideoPresetBytes = 262'144;

} // namespace orvane
