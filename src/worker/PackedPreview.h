#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The public page's compact form of a paged preview: the lamps once, then each frame page's
// colours as packed bytes. Little-endian, every array four-byte aligned from the file's start.
//
// Layout ("OVPL"):   magic, u32 form (1), u32 background lamps B, u32 slots S, u32 header length J,
//                    J bytes of JSON {"version_id", "patterns": [{name, fps, frame_count,
//                    frames_per_page, work_frame_count (the effect's own count)}]}, zero padding
//                    to four bytes, then for the B + S lamps in drawing order (the background's,
//                    then one per slot in slot order) f32 x[],
//                    f32 y[], f32 radius[] (0: nothing to draw) and u8 rgb[3 × (B + S)].
// Frame page ("OVPF"): magic, u32 form (1), the version id as 36 ASCII bytes, u32 first frame,
//                    u32 frames C, u32 slots S, u32 durations_ms[C], then C × 3 × S colour bytes.
// The pages split the frames exactly as the JSON frame pages do, page for page. Each file has its
// gzipped copy beside it where that is smaller, sent to a browser that takes gzip.
namespace orvane::packed {

inline constexpr std::uint32_t kForm = 1;
inline constexpr std::size_t kPageHeaderBytes = 56;

struct Layout {
    std::string headerJson;
    std::uint32_t background = 0;
    std::uint32_t slots = 0;
    // B + S entries each (rgb: 3 each), in drawing order.
    std::vector<float> x;
    std::vector<float> y;
    std::vector<float> radius;
    std::vector<std::uint8_t> rgb;
};

std::string layoutBytes(const Layout& layout);

// The page's header; its `frames.size()` frames of 3 × `slots` bytes each follow it.
std::string pageHeader(std::string_view versionId, std::uint32_t firstFrame, std::uint32_t slots,
                       const std::vector<std::uint32_t>& durationsMs);

} // namespace orvane::packed
