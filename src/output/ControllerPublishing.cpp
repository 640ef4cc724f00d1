#include "output/ControllerPublishing.h"

#include "animation/AnimationCanvasMapping.h"
#include "model/ControllerCatalog.h"
#include "model/ProjectLimits.h"
#include "storage/DurableFile.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <sys/resource.h>

namespace orvane {

namespace {

// Threads that encode and write; more gain nothing once the disk is the limit.
constexpr std::size_t kMaxExportWriters = 4;
// Threads that read frames ahead of the writers: a frame of two million lamps is read and decoded
// in about the time its blocks take to write.
constexpr std::size_t kFrameReaders = 2;
// How far frames are read ahead of the slowest writer: about this many bytes of colours, so that
// writers of small frames rarely wait for each other, and at least a few frames.
constexpr std::uint64_t kFramesAheadBytes = 33'554'432;
constexpr std::size_t kMinFramesAhead = 4;
constexpr std::size_t kMaxFramesAhead = 256;
// Bytes written but not yet sent to the disk, over all open files: the disk writes the files while
// the rest is encoded, not all of them at the end.
constexpr qint64 kUnsentBytes = 67'108'864;
constexpr qint64 kMinWritebackPieceBytes = 262'144;
constexpr qint64 kMaxWritebackPieceBytes = 4'194'304;
// How often a thread waiting for a frame looks at the cancel flag.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);

[[noreturn]] void fail(const QString& message) { throw std::runtime_error(message.toStdString()); }
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

QString braceless(const QUuid& uuid) { return uuid.toString(QUuid::WithoutBraces); }

bool sameTextIgnoringCase(const std::string& a, const std::string& b)
{
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// Whether anything, a dangling link included, has this name.
bool nameTaken(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Every effect that was captured from an animation must still match the lamps and bounds.
void requireCurrentCaptures(const ProjectDocument& document)
{
    std::optional<std::string> current; // computed once, at the first captured effect
    for (const TimelineEffect& effect : document.effects) {
        if (!effect.animationSource)
            continue;
        if (!current)
            current = buildAnimationCanvasMapping(document).signature;
        if (effect.animationSource->mappingSignature != *current)
            fail("灯位或边界已修改，请重新采集动画效果后输出。");
    }
}

// LampId -> position in the lamp order (lines in order, lamps in order within each line).
std::unordered_map<std::uint64_t, std::uint64_t> lampIndices(const ProjectDocument& document)
{
    std::unordered_map<std::uint64_t, std::uint64_t> indices;
    indices.reserve(static_cast<std::size_t>(document.graphPointCount()));
    std::uint64_t next = 0;
    for (const LightGraph& graph : *document.graphs) {
        for (const LightPoint& point : graph.points) {
            if (point.lampId == 0 || !indices.emplace(point.lampId, next).second)
                fail("灯点身份缺失或重复，请重新检查工程。");
            ++next;
        }
    }
    return indices;
}

// The controller must still be what its catalogue model and chip say, since the files carry the
// catalogue's protocol codes and capacities.
void requireCatalogAgreement(const ControllerRecord& controller, const ControllerCatalog& catalog)
{
    const auto model = std::find_if(catalog.models.begin(), catalog.models.end(), [&](const ControllerModel& m) {
        return sameTextIgnoringCase(m.name, controller.modelName);
    });
    if (model == catalog.models.end())
        fail("控制器型号不在当前目录中。");
    std::optional<ControllerProfile> picked;
    for (const ControllerProfile& profile : catalog.profiles) {
        if (profile.modelId != model->id)
            continue;
        const bool matches = !controller.profileId.empty() ? profile.id == controller.profileId
                             : !controller.chipName.empty()
                                 ? sameTextIgnoringCase(profile.chipName, controller.chipName)
                                 : profile.controllerCode == controller.controllerCode
                                       && profile.chipCode == controller.chipCode;
        if (matches) {
            picked = profile;
            break;
        }
    }
    if (!picked || picked->controllerCode != controller.controllerCode || picked->chipCode != controller.chipCode
        || model->portCount != controller.portCount || model->maxPixelsPerPort != controller.maxPixelsPerPort)
        fail("控制器快照与型号目录不一致，请重新选择型号和芯片。");
}

// One controller's payload; `wired` marks the lamps routed so far in this run.
ControllerPayload buildPayload(const ControllerRecord& controller, std::size_t position,
                               const std::unordered_map<std::uint64_t, std::uint64_t>& indices,
                               std::vector<bool>& wired, std::uint64_t& wiredCount, const ControllerCatalog& catalog)
{
    ControllerPayload payload;
    payload.controllerIndex = position;
    payload.folderName = QString::fromStdString(controller.modelName) + QLatin1Char('-') + QString::number(position + 1);
    if (controller.modelName.empty() || !isValidFolderName(payload.folderName))
        fail("控制器型号不能用作文件夹名称。");

    const auto ports = static_cast<std::size_t>(std::max(controller.portCount, 0));
    const bool limitsFit = controller.portLampLimits.empty() || controller.portLampLimits.size() == ports;
    const bool limitsInRange = std::all_of(controller.portLampLimits.begin(), controller.portLampLimits.end(),
                                           [](std::int32_t limit) { return limit <= kMaxLampsPerPort; });
    if (controller.portCount < 1 || controller.portCount > kMaxControllerPorts
        || controller.portRoutes.size() != ports || !limitsFit || !limitsInRange)
        fail("控制器端口数量无效。");

    payload.portLamps.resize(ports);
    std::size_t longest = 0;
    for (std::size_t j = 0; j < ports; ++j) {
        const std::vector<std::uint64_t>& route = controller.portRoutes[j];
        const std::int32_t own = controller.portLampLimits.empty() ? 0 : controller.portLampLimits[j];
        const std::int64_t limit = own > 0 ? own : controller.maxPixelsPerPort;
        const QString port = QStringLiteral("C%1-P%2").arg(position + 1).arg(j + 1);
        if (limit < 1 || route.size() > static_cast<std::uint64_t>(limit))
            fail(port + QStringLiteral(" 超出端口容量。"));
        std::vector<std::uint64_t>& lamps = payload.portLamps[j];
        lamps.reserve(route.size());
        for (const std::uint64_t lampId : route) {
            const auto found = indices.find(lampId);
            if (found == indices.end())
                fail(port + QStringLiteral(" 引用了不存在的灯点。"));
            if (wired[found->second])
                fail("同一个灯点被重复接线。");
            wired[found->second] = true;
            ++wiredCount;
            lamps.push_back(found->second);
        }
        longest = std::max(longest, route.size());
    }

    // Route lengths stay below the port limit, an int32, so the rounded count fits 64 bits.
    const std::uint64_t slots = (static_cast<std::uint64_t>(longest) + 511) / 512 * 512;
    payload.slotsPerPort = static_cast<std::int32_t>(std::min<std::uint64_t>(slots, std::numeric_limits<std::int32_t>::max()));
    if (slots == 0)
        return payload;
    requireCatalogAgreement(controller, catalog);
    payload.encoderFamily = selectEncoderFamily(controller);
    if (3 * ports * slots > kMaxProtocolFrameBytes)
        fail("控制器帧长度超出协议字段范围。");
    return payload;
}

QString effectFileName(std::size_t effect) { return QString::number(effect) + QStringLiteral(".bin"); }

// What the threads of one run share: the job's control, a stop for the others once one fails,
// and the totals.
struct WritingRun {
    explicit WritingRun(GenerationControl& jobControl) : control(jobControl) {}

    GenerationControl& control;
    std::atomic<bool> failed{false};
    std::atomic<std::int32_t> files{0};
    std::atomic<std::int64_t> bytes{0};
    std::mutex mutex;
    std::exception_ptr failure; // the first, under mutex

    bool stopped() const { return failed.load() || control.isCancelled(); }
    void fail(std::exception_ptr error)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!failure)
            failure = std::move(error);
        failed = true;
    }
};

// The frames of one effect, each read once and shared by every writer, whatever the number of
// controllers: reading and decoding a frame of a large project costs far more than encoding it
// for one controller. Frames are read in order by the reader threads, or by a writer that gets
// there first, a window of frames beyond the frame the slowest writer still uses.
class FrameFeed {
public:
    FrameFeed(const std::vector<AnimationFrame>& frames, std::size_t writers, WritingRun& run)
        : frames_(frames), writers_(writers), run_(run)
    {
        const std::uint64_t lamps = frames.empty() ? 1 : std::max<std::uint64_t>(1, frames[0].payload.count());
        slots_.resize(static_cast<std::size_t>(
            std::clamp<std::uint64_t>(kFramesAheadBytes / (lamps * sizeof(Color)), kMinFramesAhead, kMaxFramesAhead)));
        batch_ = std::clamp<std::size_t>(slots_.size() / 8, 1, kMaxBatch);
    }

    // Frames a thread best handles at once: small frames are read and written in a blink, and
    // every turn takes the lock; large ones one by one, so the others need not wait.
    std::size_t batch() const { return batch_; }

    // A reader thread: reads frames until the effect is read or the run stops.
    void readAhead()
    {
        std::unique_lock lock(mutex_);
        while (waitFor(lock, [this] { return next_ >= frames_.size() || next_ < base_ + slots_.size(); })
               && next_ < frames_.size())
            readNext(lock);
    }

    // Frames from `f` on, as many as are read and at most batch(), into `taken` (cleared first);
    // waits for frame f. Empty when the run stopped. A writer takes the frames in order and
    // releases each once written.
    void take(std::size_t f, std::vector<SharedColors>& taken)
    {
        taken.clear();
        std::unique_lock lock(mutex_);
        if (!waitFor(lock, [&] { return f < base_ + slots_.size(); }))
            return;
        if (f == next_)
            readNext(lock);
        if (!waitFor(lock, [&] { return slotOf(f).ready; }))
            return;
        for (std::size_t g = f; g < next_ && taken.size() < batch_ && slotOf(g).ready; ++g)
            taken.push_back(slotOf(g).colors);
    }

    // Frames [f, f + count) are written by one more writer.
    void release(std::size_t f, std::size_t count)
    {
        const std::lock_guard lock(mutex_);
        for (std::size_t g = f; g < f + count; ++g)
            --slotOf(g).users;
        const std::size_t former = base_;
        for (; base_ < next_ && slotOf(base_).ready && slotOf(base_).users == 0; ++base_)
            slotOf(base_) = Slot{};
        if (base_ != former) // only a moved window lets anyone on
            wake();
    }

private:
    static constexpr std::size_t kMaxBatch = 8;

    struct Slot {
        SharedColors colors;
        std::size_t users = 0; // writers yet to release it
        bool ready = false;
    };
    Slot& slotOf(std::size_t f) { return slots_[f % slots_.size()]; }

    // Waits until `ready` holds; false once the run has stopped.
    template <typename Ready>
    bool waitFor(std::unique_lock<std::mutex>& lock, Ready ready)
    {
        while (!ready()) {
            if (run_.stopped())
                return false;
            ++sleepers_;
            changed_.wait_for(lock, kCancelPoll);
            --sleepers_;
        }
        return !run_.stopped();
    }

    // Wakes the waiting threads, if any: threads that run ahead of the others seldom wait.
    void wake()
    {
        if (sleepers_ > 0)
            changed_.notify_all();
    }

    // Claims the next frames that fit the window and reads them with the lock released; a failure
    // stops the run.
    void readNext(std::unique_lock<std::mutex>& lock)
    {
        const std::size_t first = next_;
        const std::size_t end = std::min({frames_.size(), base_ + slots_.size(), first + batch_});
        next_ = end;
        lock.unlock();
        std::array<SharedColors, kMaxBatch> read;
        try {
            for (std::size_t f = first; f < end; ++f)
                read[f - first] = frames_[f].payload.colors();
        } catch (...) {
            run_.fail(std::current_exception());
        }
        lock.lock();
        for (std::size_t f = first; f < end && read[f - first]; ++f) {
            Slot& slot = slotOf(f);
            slot.colors = std::move(read[f - first]);
            slot.users = writers_;
            slot.ready = true;
        }
        wake();
    }

    const std::vector<AnimationFrame>& frames_;
    const std::size_t writers_;
    WritingRun& run_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_; // the window, frame f in slot f modulo its size
    std::size_t batch_ = 1;
    std::size_t sleepers_ = 0; // threads waiting on changed_
    std::size_t base_ = 0; // the first frame a writer may still use
    std::size_t next_ = 0; // the first frame nobody has begun to read
};

// A protocol file in the output folder, saved durably.
class DurableProtocolFile final : public ProtocolFileWriter {
public:
    DurableProtocolFile(const QString& path, qint64 writebackPiece) : file_(path)
    {
        file_.setEarlyWriteback(writebackPiece);
        if (!file_.open(QIODevice::WriteOnly))
            fail(file_.errorString());
    }
    void write(const QByteArray& bytes) override { writeProtocolBytes(file_, bytes); }
    void commit(std::int64_t size) override
    {
        if (!file_.flush() || file_.size() != size || !file_.commit())
            fail("协议文件长度不正确或无法保存。");
    }

private:
    DurableFile file_;
};

// One wired controller of the run, and the file of the effect being written.
struct ControllerOutput {
    const ControllerRecord* controller = nullptr;
    const ControllerPayload* payload = nullptr;
    ChannelTables tables{};
    qint64 blockBytes = 0;
    std::unique_ptr<ProtocolFileWriter> file;
};

// The effect's file, its header written.
void openEffectFile(ControllerOutput& output, std::size_t effect, std::uint64_t frameCount,
                    const ControllerOutputOptions& options, const ProtocolFileOpener& open)
{
    output.file = open(output.payload->folderName, effectFileName(effect));
    output.file->write(buildProtocolHeader(*output.controller, *output.payload, frameCount, options));
}

void commitEffectFile(ControllerOutput& output, std::uint64_t frameCount, WritingRun& run)
{
    const qint64 expected =
        static_cast<qint64>(kProtocolHeaderBytes) + output.blockBytes * static_cast<qint64>(frameCount);
    output.file->commit(expected);
    output.file.reset();
    run.files.fetch_add(1);
    run.bytes.fetch_add(expected);
}

// One writer's controllers through one effect: every frame block of each, frame after frame.
void writeShare(const std::vector<ControllerOutput*>& share, std::size_t effect,
                const std::vector<AnimationFrame>& frames, FrameFeed& feed, const ControllerOutputOptions& options,
                const ProtocolFileOpener& open, WritingRun& run)
{
    for (ControllerOutput* output : share)
        openEffectFile(*output, effect, frames.size(), options, open);
    std::vector<SharedColors> taken;
    for (std::size_t f = 0; f < frames.size(); f += taken.size()) {
        feed.take(f, taken);
        if (taken.empty())
            return;
        for (const SharedColors& colors : taken) {
            AnimationFrame frame;
            frame.payload.heldColors = colors;
            for (ControllerOutput* output : share)
                output->file->write(
                    encodeProtocolFrame(*output->controller, *output->payload, frame, options, output->tables));
        }
        feed.release(f, taken.size());
        run.control.progress.fetch_add(static_cast<int>(taken.size() * share.size()));
    }
    for (ControllerOutput* output : share)
        commitEffectFile(*output, frames.size(), run);
}

// Controllers split into `count` shares of about equal bytes a frame, each kept in its order.
std::vector<std::vector<ControllerOutput*>> splitShares(std::span<ControllerOutput> outputs, std::size_t count)
{
    std::vector<ControllerOutput*> bySize;
    for (ControllerOutput& output : outputs)
        bySize.push_back(&output);
    std::stable_sort(bySize.begin(), bySize.end(),
                     [](const ControllerOutput* a, const ControllerOutput* b) { return a->blockBytes > b->blockBytes; });
    std::vector<std::vector<ControllerOutput*>> shares(count);
    std::vector<qint64> load(count, 0);
    for (ControllerOutput* output : bySize) {
        const auto lightest = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        shares[lightest].push_back(output);
        load[lightest] += output->blockBytes;
    }
    std::erase_if(shares, [](const std::vector<ControllerOutput*>& share) { return share.empty(); });
    return shares;
}

// One effect: a thread for each writer's share (this one takes the first) and reader threads
// where the system gives them. The writers must all run at once, as each waits for the others at
// the frames they share: a writer without a thread fails the run.
void writeEffect(const std::vector<std::vector<ControllerOutput*>>& shares, std::size_t effect,
                 const std::vector<AnimationFrame>& frames, FrameFeed& feed, const ControllerOutputOptions& options,
                 const ProtocolFileOpener& open, WritingRun& run)
{
    const auto guarded = [&run](std::function<void()> work) {
        return [&run, work = std::move(work)] {
            try {
                work();
            } catch (...) {
                run.fail(std::current_exception());
            }
        };
    };
    const auto writer = [&](std::size_t t) {
        return guarded([&, t] { writeShare(shares[t], effect, frames, feed, options, open, run); });
    };
    std::vector<std::jthread> threads;
    for (std::size_t t = 1; t < shares.size(); ++t) {
        try {
            threads.emplace_back(writer(t));
        } catch (const std::system_error&) {
            run.fail(std::make_exception_ptr(std::runtime_error("系统资源不足，无法同时写入全部控制器。")));
            return;
        }
    }
    for (std::size_t r = 0; r < kFrameReaders; ++r) {
        try {
            threads.emplace_back(guarded([&feed] { feed.readAhead(); }));
        } catch (const std::system_error&) {
            break; // readers only read ahead: the writers read what nobody has
        }
    }
    writer(0)();
}

// Files a run keeps open at once: one descriptor each, and the process needs others besides.
std::size_t openFileBudget()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 512;
    const auto available = static_cast<std::size_t>(limit.rlim_cur);
    return std::clamp<std::size_t>(available > 256 ? (available - 256) / 2 : 0, 4, 4096);
}

// Opens the files of a group of `files` open at once.
using GroupOpener = std::function<ProtocolFileOpener(std::size_t files)>;

// Effect after effect, every wired controller's file at once (in groups when there are more than
// `mostOpen` or than the descriptors allow), so each frame is read once for all of them. Writers
// share the controllers; each file belongs to one writer.
void writeAllControllers(const ProjectDocument& document, const std::vector<const ControllerPayload*>& payloads,
                         const GroupOpener& openGroup, std::size_t mostOpen, const ControllerOutputOptions& options,
                         WritingRun& run)
{
    std::vector<ControllerOutput> outputs(payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        ControllerOutput& output = outputs[i];
        output.payload = payloads[i];
        output.controller = &(*document.controllers)[output.payload->controllerIndex];
        output.tables = buildChannelTables(*output.controller, options);
        output.blockBytes = qint64{3} * output.controller->portCount * output.payload->slotsPerPort;
    }
    const std::size_t groupSize = mostOpen > 0 ? std::min(mostOpen, openFileBudget()) : openFileBudget();
    for (std::size_t first = 0; first < outputs.size(); first += groupSize) {
        const std::span<ControllerOutput> group(outputs.data() + first, std::min(groupSize, outputs.size() - first));
        const ProtocolFileOpener open = openGroup(group.size());
        const std::vector<std::vector<ControllerOutput*>> shares = splitShares(
            group, std::min<std::size_t>({group.size(), std::max(1u, std::thread::hardware_concurrency()),
                                          kMaxExportWriters}));
        for (std::size_t k = 0; k < document.effects.size() && !run.stopped(); ++k) {
            const std::vector<AnimationFrame>& frames = document.effects[k].frames;
            FrameFeed feed(frames, shares.size(), run);
            writeEffect(shares, k, frames, feed, options, open, run);
        }
    }
    if (run.failure)
        std::rethrow_exception(run.failure);
}

} // namespace

void requireProtocolFrameCount(std::size_t effectNumber, std::uint64_t frameCount)
{
    if (frameCount < 1 || frameCount > kMaxProtocolFrames)
        fail(QStringLiteral("效果 %1 没有颜色帧或超过协议帧数上限。").arg(effectNumber));
}

std::vector<ControllerPayload> buildControllerPayloads(const ProjectDocument& document)
{
    const std::vector<ControllerRecord>& controllers = *document.controllers;
    if (controllers.empty())
        fail("工程没有控制器。");
    if (document.effects.empty())
        fail("请先采集或生成灯光效果。");
    if (!document.backgroundPoints->empty())
        fail("有灯点尚未接线，请完成接线后输出。");
    requireCurrentCaptures(document);

    const ControllerCatalog catalog = ControllerCatalog::load(QString::fromLatin1(kControllerCatalogResource));
    if (!catalog.error.isEmpty())
        fail(catalog.error);

    const std::unordered_map<std::uint64_t, std::uint64_t> indices = lampIndices(document);
    const std::uint64_t lampCount = indices.size();
    for (std::size_t n = 0; n < document.effects.size(); ++n) {
        const TimelineEffect& effect = document.effects[n];
        requireProtocolFrameCount(n + 1, effect.frames.size());
        for (const AnimationFrame& frame : effect.frames)
            if (frame.payload.count() != lampCount)
                fail(QStringLiteral("效果 %1 的帧颜色与灯点布局不匹配。").arg(n + 1));
    }

    std::vector<bool> wired(static_cast<std::size_t>(lampCount), false);
    std::uint64_t wiredCount = 0;
    bool anyOutput = false;
    std::vector<ControllerPayload> payloads;
    payloads.reserve(controllers.size());
    for (std::size_t i = 0; i < controllers.size(); ++i) {
        payloads.push_back(buildPayload(controllers[i], i, indices, wired, wiredCount, catalog));
        anyOutput = anyOutput || payloads.back().slotsPerPort > 0;
    }
    if (!anyOutput)
        fail("全部控制器均为空，没有可输出的端口。");
    if (wiredCount < lampCount)
        fail("存在尚未接线的灯点。");
    return payloads;
}

QString previousOutputPath(const QString& target, const QDateTime& now)
{
    const QString stamped = target + QStringLiteral(".previous-") + now.toString(QStringLiteral("yyyyMMdd-hhmmss-zzz"));
    return nameTaken(stamped) ? stamped + QLatin1Char('-') + braceless(QUuid::createUuid()) : stamped;
}

ProtocolFileWriter::~ProtocolFileWriter() = default;

ControllerOutputResult writeProtocolFiles(const ProjectDocument& document, const ControllerOutputOptions& options,
                                          GenerationControl& control, const ProtocolFileOpener& open,
                                          std::size_t mostOpen)
{
    ControllerOutputResult result;
    try {
        options.validate();
        const std::vector<ControllerPayload> payloads = buildControllerPayloads(document);
        std::vector<const ControllerPayload*> wired;
        for (const ControllerPayload& payload : payloads)
            if (payload.slotsPerPort > 0)
                wired.push_back(&payload);
        WritingRun run(control);
        writeAllControllers(document, wired, [&open](std::size_t) { return open; }, mostOpen, options, run);
        result.cancelled = control.isCancelled();
        if (!result.cancelled) {
            result.fileCount = run.files.load();
            result.byteCount = run.bytes.load();
        }
    } catch (const std::exception& failure) {
        result.error = QString::fromUtf8(failure.what());
    } catch (...) {
        result.error = unknownJobFailureText();
    }
    return result;
}

void writeProtocolBytes(QIODevice& device, const QByteArray& bytes)
{
    if (device.write(bytes) != bytes.size())
        fail(QStringLiteral("协议文件写入不完整：%1").arg(device.errorString()));
}

ControllerOutputResult publishProtocolFiles(const QString& parentFolder, const ProjectDocument& document,
                                            const ControllerOutputOptions& options, GenerationControl& control)
{
    ControllerOutputResult result;
    QString target;
    QString staging;  // set once this run made it
    QString previous; // set once the former output was moved there
    bool published = false;
    try {
        options.validate();
        const std::vector<ControllerPayload> payloads = buildControllerPayloads(document);
        const QFileInfo parent(parentFolder);
        if (parentFolder.isEmpty() || !parent.isDir())
            fail("请选择已存在的输出目录。");
        const QString parentPath = parent.absoluteFilePath();
        target = QDir(parentPath).filePath(options.name);
        const QFileInfo targetInfo(target);
        if (targetInfo.isSymLink() || (targetInfo.exists() && !targetInfo.isDir()))
            fail("目标不是普通文件夹。");

        const QString building = target + QStringLiteral(".building-") + braceless(QUuid::createUuid());
        if (!QDir().mkdir(building))
            fail("无法创建输出暂存目录。");
        staging = building;

        std::vector<const ControllerPayload*> wired;
        for (const ControllerPayload& payload : payloads) {
            if (payload.slotsPerPort <= 0)
                continue;
            if (!QDir().mkdir(QDir(staging).filePath(payload.folderName)))
                fail("无法创建控制器文件夹。");
            wired.push_back(&payload);
        }
        const QDir folder(staging);
        const GroupOpener openGroup = [&folder](std::size_t files) -> ProtocolFileOpener {
            const qint64 writebackPiece =
                std::clamp(kUnsentBytes / static_cast<qint64>(files), kMinWritebackPieceBytes, kMaxWritebackPieceBytes);
            return [&folder, writebackPiece](const QString& folderName, const QString& fileName) {
                return std::make_unique<DurableProtocolFile>(folder.filePath(folderName + QLatin1Char('/') + fileName),
                                                             writebackPiece);
            };
        };
        WritingRun run(control);
        writeAllControllers(document, wired, openGroup, 0, options, run);
        result.fileCount = run.files.load();
        result.byteCount = run.bytes.load();
        result.cancelled = control.isCancelled();

        if (!result.cancelled) {
            syncFolder(staging); // the controller folders' entries, before the folder is published
            if (nameTaken(target)) {
                const QString kept = previousOutputPath(target, QDateTime::currentDateTime());
                if (renameWithoutReplacing(target, kept) != 0)
                    fail("无法保留上一版输出，请关闭占用目录的程序。");
                previous = kept;
            }
            if (renameWithoutReplacing(staging, target) != 0)
                fail("无法发布已生成的协议文件。");
            published = true;
            staging.clear();
            syncFolder(parentPath);
            result.outputPath = target;
            result.previousPath = previous;
        }
    } catch (const std::exception& failure) {
        result.error = QString::fromUtf8(failure.what());
    } catch (...) {
        result.error = unknownJobFailureText();
    }

    if (!published) {
        if (!previous.isEmpty() && renameWithoutReplacing(previous, target) != 0)
            result.error += QStringLiteral("；上一版保留于：%1").arg(previous);
        if (!staging.isEmpty())
            QDir(staging).removeRecursively();
        result.fileCount = 0;
        result.byteCount = 0;
    }
    return result;
}

} // namespace orvane
