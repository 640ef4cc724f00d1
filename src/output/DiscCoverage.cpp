#include "output/DiscCoverage.h"

#include <QPainter>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace orvane {

namespace {

constexpr int kSubPixelBits = 8;
constexpr int kSubPixels = 1 << kSubPixelBits;
constexpr int kSheetWidth = 2048;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kNoPixel = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kLanes = DiscCoverage::kLanes;
// Radii whose drawings are found in a table of every sub-pixel position; a frame's lamps mostly
// share a few sizes. Further radii are found through a hash.
constexpr std::size_t kTabledRadii = 16;
// Drawings go on this many sheets, drawn at the same time: a fixed number, so that where a drawing
// lands, and so its last bits, never depend on the machine.
constexpr std::size_t kSheets = 4;
constexpr std::size_t kMaxBuildThreads = 4;
// Up to this many discs, each is drawn where it is; more share drawings by sub-pixel position.
constexpr std::size_t kDrawnOneByOne = 250'000;
// Discs with a centre or radius beyond this many pixels are taken as outside every frame.
constexpr double kFarAway = 1e8;

#if defined(__x86_64__) && defined(__GNUC__)
bool vectorBlendAvailable()
{
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}
#else
bool vectorBlendAvailable() { return false; }
#endif

// Runs work(t) for every t below `count`, each on a thread of its own but the first, and returns
// when all are done. Work that finds no thread runs on this one afterwards. `work` must not throw.
template <typename Work>
void inParallel(std::size_t count, Work work)
{
    std::vector<std::size_t> unplaced;
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < count; ++t) {
            try {
                helpers.emplace_back(work, t);
            } catch (const std::system_error&) {
                unplaced.push_back(t);
            }
        }
        work(std::size_t{0});
    }
    for (const std::size_t t : unplaced)
        work(t);
}

// One drawing: a disc of `radius` whose centre lies `fx`, `fy` (below 1) of a pixel right of and
// below the corner of pixel (originX, originY) of the drawing. The drawing leaves a pixel of room on
// every side of the disc.
struct Pattern {
    double radius = 0.0;
    double fx = 0.0;
    double fy = 0.0;
    int originX = 0;
    int originY = 0;
    int width = 0;
    int height = 0;
    std::size_t sheet = 0;
    int sheetX = 0;
    int sheetY = 0;
    const uchar* cover = nullptr; // the drawing's top left on its sheet, once drawn
    qsizetype coverStride = 0;
};

int originFor(double fraction, double radius)
{
    return 1 - static_cast<int>(std::floor(fraction - radius));
}

int sideFor(double fraction, int origin, double radius)
{
    return static_cast<int>(std::ceil(fraction + origin + radius)) + 1;
}

double subPixel(int k) { return static_cast<double>(k) / kSubPixels; }

// A drawing's index and extent, as a disc's placement needs them.
struct Found {
    std::uint32_t index;
    int originX;
    int originY;
    int width;
    int height;
};

// The drawings of one build, found by radius and sub-pixel position, on a few sheets.
class PatternBook {
public:
    PatternBook() { tables_.reserve(kTabledRadii); }

    Found find(double radius, int kx, int ky)
    {
        const auto bits = std::bit_cast<std::uint64_t>(radius);
        const auto position = static_cast<std::uint32_t>(ky * kSubPixels + kx);
        if (Table* table = tableFor(bits, radius)) {
            // Extents from the table's own rows: the drawings of millions of lamps are not
            // touched one by one.
            std::uint32_t& index = table->index[position];
            if (index == kNone)
                index = add(radius, subPixel(kx), subPixel(ky)).index;
            const auto x = static_cast<std::size_t>(kx);
            const auto y = static_cast<std::size_t>(ky);
            return Found{index, table->origin[x], table->origin[y], table->side[x], table->side[y]};
        }
        const auto [it, added] = hashed_.try_emplace(Key{bits, position}, kNone);
        if (added)
            it->second = add(radius, subPixel(kx), subPixel(ky)).index;
        const Pattern& pattern = patterns[it->second];
        return Found{it->second, pattern.originX, pattern.originY, pattern.width, pattern.height};
    }

    // Draws every pattern once with the painter, the sheets at the same time. False when the
    // drawings would take more than `maxPixels`.
    bool draw(std::uint64_t maxPixels)
    {
        std::uint64_t pixels = 0;
        for (const Pattern& pattern : patterns)
            pixels += static_cast<std::uint64_t>(pattern.width) * static_cast<std::uint64_t>(pattern.height);
        if (pixels > maxPixels)
            return false;
        const std::size_t sheets = std::clamp<std::size_t>(patterns.size(), 1, kSheets);
        sheets_.resize(sheets);
        for (std::size_t s = 0; s < sheets; ++s)
            if (!layOut(s, sheets))
                return false;
        inParallel(sheets, [&](std::size_t s) { drawSheet(s, sheets); });
        for (Pattern& pattern : patterns) {
            const QImage& sheet = sheets_[pattern.sheet];
            pattern.coverStride = sheet.bytesPerLine();
            pattern.cover = sheet.constBits() + pattern.sheetY * pattern.coverStride + pattern.sheetX;
        }
        return true;
    }

    std::vector<Pattern> patterns;

private:
    struct Key {
        std::uint64_t radius;
        std::uint32_t position;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept
        {
            return std::hash<std::uint64_t>{}(key.radius * 0x9e3779b97f4a7c15ull ^ key.position);
        }
    };

    // Every drawing of one radius by sub-pixel position, and the extents of each position.
    struct Table {
        std::uint64_t radius = 0;
        std::vector<std::uint32_t> index;
        std::array<int, kSubPixels> origin{};
        std::array<int, kSubPixels> side{};
    };

    Table* tableFor(std::uint64_t bits, double radius)
    {
        if (last_ && last_->radius == bits)
            return last_;
        auto it = std::find_if(tables_.begin(), tables_.end(), [&](const Table& table) { return table.radius == bits; });
        if (it == tables_.end()) {
            if (tables_.size() == kTabledRadii)
                return nullptr;
            Table table;
            table.radius = bits;
            table.index.assign(std::size_t{kSubPixels} * kSubPixels, kNone);
            for (int k = 0; k < kSubPixels; ++k) {
                const double fraction = subPixel(k);
                table.origin[static_cast<std::size_t>(k)] = originFor(fraction, radius);
                table.side[static_cast<std::size_t>(k)] = sideFor(fraction, originFor(fraction, radius), radius);
            }
            tables_.push_back(std::move(table));
            it = tables_.end() - 1;
        }
        last_ = &*it;
        return last_;
    }

public:
    // A drawing of its own, for a disc whose centre lies fx, fy into its pixel.
    Found add(double radius, double fx, double fy)
    {
        Pattern pattern;
        pattern.radius = radius;
        pattern.fx = fx;
        pattern.fy = fy;
        pattern.originX = originFor(fx, radius);
        pattern.originY = originFor(fy, radius);
        pattern.width = sideFor(fx, pattern.originX, radius);
        pattern.height = sideFor(fy, pattern.originY, radius);
        patterns.push_back(pattern);
        return Found{static_cast<std::uint32_t>(patterns.size() - 1), pattern.originX, pattern.originY, pattern.width,
                     pattern.height};
    }

private:

    // Sheet s takes its share of the patterns, in rows of shelves.
    std::pair<std::size_t, std::size_t> share(std::size_t s, std::size_t sheets) const
    {
        return {patterns.size() * s / sheets, patterns.size() * (s + 1) / sheets};
    }

    bool layOut(std::size_t s, std::size_t sheets)
    {
        const auto [first, end] = share(s, sheets);
        int sheetWidth = kSheetWidth;
        for (std::size_t i = first; i < end; ++i)
            sheetWidth = std::max(sheetWidth, patterns[i].width);
        std::int64_t shelfX = 0;
        std::int64_t shelfY = 0;
        std::int64_t shelfHeight = 0;
        for (std::size_t i = first; i < end; ++i) {
            Pattern& pattern = patterns[i];
            if (shelfX + pattern.width > sheetWidth) {
                shelfY += shelfHeight;
                shelfX = 0;
                shelfHeight = 0;
            }
            if (shelfY > std::numeric_limits<int>::max() - pattern.height)
                return false;
            pattern.sheet = s;
            pattern.sheetX = static_cast<int>(shelfX);
            pattern.sheetY = static_cast<int>(shelfY);
            shelfX += pattern.width;
            shelfHeight = std::max<std::int64_t>(shelfHeight, pattern.height);
        }
        sheets_[s] = QImage(sheetWidth, std::max(1, static_cast<int>(shelfY + shelfHeight)), QImage::Format_Alpha8);
        return !sheets_[s].isNull();
    }

    void drawSheet(std::size_t s, std::size_t sheets)
    {
        QImage& sheet = sheets_[s];
        sheet.fill(0);
        QPainter painter(&sheet);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        const auto [first, end] = share(s, sheets);
        for (std::size_t i = first; i < end; ++i) {
            const Pattern& p = patterns[i];
            painter.drawEllipse(QPointF(p.sheetX + p.originX + p.fx, p.sheetY + p.originY + p.fy), p.radius, p.radius);
        }
    }

    std::vector<QImage> sheets_;
    std::vector<Table> tables_; // reserved, so last_ stays valid
    std::unordered_map<Key, std::uint32_t, KeyHash> hashed_;
    Table* last_ = nullptr;
};

// The whole number nearest to `v`, halves up, without a library call; for |v| below 2^51.
std::int64_t nearest(double v)
{
    const double up = v + 0.5;
    const auto whole = static_cast<std::int64_t>(up); // towards zero
    return static_cast<double>(whole) > up ? whole - 1 : whole;
}

// Where one disc's drawing goes on the frame.
struct Placement {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint32_t pattern = kNone;
};

// Calls visit(pixel, alpha) for each pixel of rows [firstRow, endRow) of the frame that the disc's
// drawing covers, in drawing order.
template <typename Visit>
void forEachCovered(const Placement& placed, const PatternBook& book, int width, int firstRow, int endRow,
                    Visit visit)
{
    const Pattern& pattern = book.patterns[placed.pattern];
    const int rowFrom = std::max(firstRow, placed.top);
    const int rowTo = std::min(endRow, placed.top + pattern.height);
    const int columnFrom = std::max(0, -placed.left);
    const int columnTo = std::min(pattern.width, width - placed.left);
    for (int y = rowFrom; y < rowTo; ++y) {
        const uchar* cover = pattern.cover + (y - placed.top) * pattern.coverStride;
        const auto rowStart = static_cast<std::uint32_t>(y) * static_cast<std::uint32_t>(width)
                              + static_cast<std::uint32_t>(placed.left);
        for (int dx = columnFrom; dx < columnTo; ++dx)
            if (cover[dx] != 0)
                visit(rowStart + static_cast<std::uint32_t>(dx), cover[dx]);
    }
}

} // namespace

std::unique_ptr<const DiscCoverage> DiscCoverage::build(std::span<const CoverageDisc> discs, QSize frame,
                                                        std::uint64_t maxCells, std::uint64_t maxEntries)
{
    const int width = frame.width();
    const int height = frame.height();
    if (width < 1 || height < 1)
        throw std::invalid_argument("Invalid coverage frame");

    // Each disc's drawing on the frame, a pixel wider than the disc on every side; what the discs
    // cover together decides whether they are kept at all.
    std::uint64_t cellPixels = 0;
    std::vector<Placement> placements(discs.size());
    PatternBook book;
    const bool shared = discs.size() > kDrawnOneByOne;
    for (std::size_t i = 0; i < discs.size(); ++i) {
        const CoverageDisc& disc = discs[i];
        if (!(std::abs(disc.x) < kFarAway && std::abs(disc.y) < kFarAway && disc.radius < kFarAway))
            continue; // far outside any frame
        Found found{};
        std::int64_t left = 0;
        std::int64_t top = 0;
        if (shared) {
            const std::int64_t qx = nearest(disc.x * kSubPixels);
            const std::int64_t qy = nearest(disc.y * kSubPixels);
            found = book.find(disc.radius, static_cast<int>(qx & (kSubPixels - 1)), static_cast<int>(qy & (kSubPixels - 1)));
            left = (qx >> kSubPixelBits) - found.originX;
            top = (qy >> kSubPixelBits) - found.originY;
        } else {
            const double wholeX = std::floor(disc.x);
            const double wholeY = std::floor(disc.y);
            const double fx = disc.x - wholeX;
            const double fy = disc.y - wholeY;
            found.originX = originFor(fx, disc.radius);
            found.originY = originFor(fy, disc.radius);
            found.width = sideFor(fx, found.originX, disc.radius);
            found.height = sideFor(fy, found.originY, disc.radius);
            left = static_cast<std::int64_t>(wholeX) - found.originX;
            top = static_cast<std::int64_t>(wholeY) - found.originY;
        }
        const std::int64_t visibleWidth = std::min<std::int64_t>(width, left + found.width) - std::max<std::int64_t>(0, left);
        const std::int64_t visibleHeight = std::min<std::int64_t>(height, top + found.height) - std::max<std::int64_t>(0, top);
        if (visibleWidth <= 0 || visibleHeight <= 0)
            continue; // entirely outside the frame
        cellPixels += static_cast<std::uint64_t>(visibleWidth * visibleHeight);
        if (cellPixels > maxCells)
            return nullptr;
        if (!shared)
            found.index = book.add(disc.radius, disc.x - std::floor(disc.x), disc.y - std::floor(disc.y)).index;
        placements[i] = Placement{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), found.index};
    }
    if (!book.draw(maxCells))
        return nullptr;
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxBuildThreads);

    // The frame in bands of rows, one a thread: each pixel is touched by one thread only.
    const int bandRows = (height + static_cast<int>(threads) - 1) / static_cast<int>(threads);
    const auto inBands = [&](auto visitDisc) {
        inParallel(threads, [&](std::size_t band) {
            const int firstRow = static_cast<int>(band) * bandRows;
            const int endRow = std::min(height, firstRow + bandRows);
            for (std::size_t i = 0; i < discs.size(); ++i) {
                const Placement& placed = placements[i];
                if (placed.pattern != kNone && placed.top < endRow
                    && placed.top + book.patterns[placed.pattern].height > firstRow)
                    visitDisc(i, placed, firstRow, endRow);
            }
        });
    };

    // How many discs each pixel keeps: a full cover starts its list again.
    const std::size_t framePixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<std::uint32_t> counts(framePixels, 0);
    inBands([&](std::size_t, const Placement& placed, int firstRow, int endRow) {
        forEachCovered(placed, book, width, firstRow, endRow, [&](std::uint32_t pixel, std::uint8_t alpha) {
            counts[pixel] = alpha == 255 ? 1 : counts[pixel] + 1;
        });
    });

    // Pixels in groups of eight lanes; each group has as many steps as its longest list.
    auto coverage = std::unique_ptr<DiscCoverage>(new DiscCoverage);
    coverage->width_ = width;
    coverage->height_ = height;
    for (std::size_t p = 0; p < framePixels; ++p)
        if (counts[p] != 0)
            coverage->pixels_.push_back(static_cast<std::uint32_t>(p));
    const std::size_t covered = coverage->pixels_.size();
    const std::size_t groups = (covered + kLanes - 1) / kLanes;
    coverage->pixels_.resize(groups * kLanes, kNoPixel);
    std::vector<std::uint32_t> firsts(framePixels, 0); // each covered pixel's first pair
    std::uint64_t steps = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        std::uint32_t longest = 0;
        for (std::size_t lane = 0; lane < kLanes && g * kLanes + lane < covered; ++lane) {
            const std::uint32_t pixel = coverage->pixels_[g * kLanes + lane];
            longest = std::max(longest, counts[pixel]);
            firsts[pixel] = static_cast<std::uint32_t>(steps * kLanes + lane);
        }
        steps += longest;
        if (steps * kLanes > maxEntries || steps > std::numeric_limits<std::uint32_t>::max() / kLanes)
            return nullptr;
        coverage->groupEnds_.push_back(static_cast<std::uint32_t>(steps));
    }
    std::vector<std::uint32_t> slots(static_cast<std::size_t>(steps * kLanes), 0);
    coverage->alphas_.assign(static_cast<std::size_t>(steps * kLanes), 0);

    // The pairs, each pixel's written from its first step again at every full cover; what is left
    // are the pairs counted above. Steps past a pixel's count belong to pairs a later full cover
    // hides: they are not written.
    std::vector<std::uint32_t> next(framePixels, 0); // the step each pixel writes next
    inBands([&](std::size_t i, const Placement& placed, int firstRow, int endRow) {
        const std::uint32_t slot = discs[i].slot;
        forEachCovered(placed, book, width, firstRow, endRow, [&](std::uint32_t pixel, std::uint8_t alpha) {
            if (alpha == 255)
                next[pixel] = 0;
            const std::uint32_t step = next[pixel]++;
            if (step >= counts[pixel])
                return;
            const std::size_t at = firsts[pixel] + std::size_t{step} * kLanes;
            slots[at] = slot;
            coverage->alphas_[at] = alpha;
        });
    });
    coverage->packSlots(slots);
    for (std::size_t i = 0; i < discs.size(); ++i)
        if (placements[i].pattern != kNone)
            coverage->slotsNeeded_ = std::max<std::uint64_t>(coverage->slotsNeeded_, std::uint64_t{discs[i].slot} + 1);
    return coverage;
}

void DiscCoverage::packSlots(const std::vector<std::uint32_t>& wholeSlots)
{
    std::size_t first = 0;
    for (const std::uint32_t end : groupEnds_) {
        const std::size_t last = std::size_t{end} * kLanes;
        std::uint32_t low = kWideGroup;
        std::uint32_t high = 0;
        for (std::size_t at = first; at < last; ++at)
            if (alphas_[at] != 0) {
                low = std::min(low, wholeSlots[at]);
                high = std::max(high, wholeSlots[at]);
            }
        if (low == kWideGroup)
            low = 0; // nothing but padding
        // Padding reads the group's first slot, or slot 0: always a colour there is.
        if (high - low <= 0xFFFF) {
            groupBases_.push_back(low);
            groupSlots_.push_back(static_cast<std::uint32_t>(nearSlots_.size()));
            for (std::size_t at = first; at < last; ++at)
                nearSlots_.push_back(alphas_[at] != 0 ? static_cast<std::uint16_t>(wholeSlots[at] - low) : 0);
        } else {
            groupBases_.push_back(kWideGroup);
            groupSlots_.push_back(static_cast<std::uint32_t>(farSlots_.size()));
            for (std::size_t at = first; at < last; ++at)
                farSlots_.push_back(alphas_[at] != 0 ? wholeSlots[at] : 0);
        }
        first = last;
    }
    nearSlots_.shrink_to_fit();
    farSlots_.shrink_to_fit();
}

void DiscCoverage::blend(QImage& frame, const DisplayColors& colors, bool vectorised) const
{
    if (frame.width() != width_ || frame.height() != height_ || frame.format() != QImage::Format_RGB888
        || colors.count() < slotsNeeded_)
        throw std::invalid_argument("Invalid coverage frame");
    uchar* bits = frame.bits();
    const auto rowBytes = static_cast<std::size_t>(frame.bytesPerLine());
    // The vector path gathers colours by 32-bit slot numbers.
    if (vectorised && vectorBlendAvailable() && colors.count() <= std::numeric_limits<std::int32_t>::max())
        blendVector(bits, rowBytes, colors.bytes.data());
    else
        blendScalar(bits, rowBytes, colors.bytes.data());
}

void DiscCoverage::blendScalar(uchar* bits, std::size_t rowBytes, const std::uint8_t* lamps) const
{
    const auto width = static_cast<std::uint32_t>(width_);
    std::size_t step = 0;
    for (std::size_t g = 0; g < groupEnds_.size(); ++g) {
        const std::size_t end = groupEnds_[g];
        const std::uint32_t base = groupBases_[g];
        const auto slotAt = [&](std::size_t pair) -> std::uint32_t { // pair within the group
            return base == kWideGroup ? farSlots_[groupSlots_[g] + pair] : base + nearSlots_[groupSlots_[g] + pair];
        };
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            const std::uint32_t index = pixels_[g * kLanes + lane];
            if (index == kNoPixel)
                continue;
            const std::uint32_t y = index / width;
            uchar* pixel = bits + y * rowBytes + 3 * (index - y * width);
            int r = pixel[0];
            int gr = pixel[1];
            int b = pixel[2];
            for (std::size_t s = step; s < end; ++s) {
                const std::size_t at = s * kLanes + lane;
                const std::uint8_t* lamp = lamps + 4 * std::size_t{slotAt(at - step * kLanes)};
                const int a = alphas_[at];
                const int keep = 255 - a;
                r = (lamp[0] * a + r * keep + 127) / 255;
                gr = (lamp[1] * a + gr * keep + 127) / 255;
                b = (lamp[2] * a + b * keep + 127) / 255;
            }
            pixel[0] = static_cast<uchar>(r);
            pixel[1] = static_cast<uchar>(gr);
            pixel[2] = static_cast<uchar>(b);
        }
        step = end;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight pixels' or lamps' r, g, b (and a fourth byte) in 16-bit lanes, in the order the unpacking
// instructions give: lanes 0, 1, 4, 5 in `low`, 2, 3, 6, 7 in `high`.
struct Wide {
    __m256i low;
    __m256i high;
};

__attribute__((target("avx2"))) inline Wide widen(__m256i bytes)
{
    const __m256i zero = _mm256_setzero_si256();
    return Wide{_mm256_unpacklo_epi8(bytes, zero), _mm256_unpackhi_epi8(bytes, zero)};
}

// One step for one half: (c × a + p × (255 − a) + 127) / 255 in 16 bits (at most 65,152), divided
// as (v × 0x8081) >> 23, exact below 65,536.
__attribute__((target("avx2"))) inline __m256i blendHalf(__m256i lamp, __m256i pixel, __m256i a, __m256i keep)
{
    const __m256i v = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(lamp, a), _mm256_mullo_epi16(pixel, keep)),
                                       _mm256_set1_epi16(127));
    return _mm256_srli_epi16(_mm256_mulhi_epu16(v, _mm256_set1_epi16(static_cast<short>(0x8081))), 7);
}

__attribute__((target("avx2"))) void DiscCoverage::blendVector(uchar* bits, std::size_t rowBytes,
                                                               const std::uint8_t* lamps) const
{
    const auto width = static_cast<std::uint32_t>(width_);
    const auto* lampWords = reinterpret_cast<const int*>(lamps);
    const __m256i rgbMask = _mm256_set1_epi32(0x00FFFFFF);
    // Byte 0 of each word (a coverage) into all four.
    const __m256i spreadCoverage = _mm256_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12, 0, 0, 0, 0, 4, 4,
                                                    4, 4, 8, 8, 8, 8, 12, 12, 12, 12);
    const __m256i full = _mm256_set1_epi16(255);
    std::size_t step = 0;
    for (std::size_t g = 0; g < groupEnds_.size(); ++g) {
        std::array<uchar*, kLanes> at{};
        alignas(32) std::array<std::uint32_t, kLanes> words{};
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            const std::uint32_t index = pixels_[g * kLanes + lane];
            if (index == kNoPixel)
                continue;
            const std::uint32_t y = index / width;
            at[lane] = bits + y * rowBytes + 3 * (index - y * width);
            words[lane] = at[lane][0] | std::uint32_t{at[lane][1]} << 8 | std::uint32_t{at[lane][2]} << 16;
        }
        Wide pixel = widen(_mm256_load_si256(reinterpret_cast<const __m256i*>(words.data())));
        const std::uint32_t base = groupBases_[g];
        const std::uint16_t* near = nearSlots_.data() + groupSlots_[g];
        const std::uint32_t* far = farSlots_.data() + groupSlots_[g];
        const __m256i nearBase = _mm256_set1_epi32(static_cast<int>(base));
        for (const std::size_t groupFirst = step * kLanes, end = groupEnds_[g]; step < end; ++step) {
            const std::size_t first = step * kLanes;
            const std::size_t pair = first - groupFirst;
            const __m256i lampSlots =
                base != kWideGroup
                    ? _mm256_add_epi32(nearBase, _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(near + pair))))
                    : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(far + pair));
            const Wide lamp = widen(_mm256_and_si256(_mm256_i32gather_epi32(lampWords, lampSlots, 4), rgbMask));
            const __m256i coverage = _mm256_shuffle_epi8(
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(alphas_.data() + first))),
                spreadCoverage);
            const Wide a = widen(coverage);
            pixel.low = blendHalf(lamp.low, pixel.low, a.low, _mm256_sub_epi16(full, a.low));
            pixel.high = blendHalf(lamp.high, pixel.high, a.high, _mm256_sub_epi16(full, a.high));
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(words.data()), _mm256_packus_epi16(pixel.low, pixel.high));
        for (std::size_t lane = 0; lane < kLanes; ++lane)
            if (at[lane])
                for (std::size_t c = 0; c < 3; ++c)
                    at[lane][c] = static_cast<uchar>(words[lane] >> (8 * c));
    }
}
#else
void DiscCoverage::blendVector(uchar* bits, std::size_t rowBytes, const std::uint8_t* lamps) const
{
    blendScalar(bits, rowBytes, lamps);
}
#endif

} // namespace orvane
