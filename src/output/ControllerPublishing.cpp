#include "output/ControllerPublishing.h"

#include "animation/AnimationCanvasMapping.h"
#include "model/ControllerCatalog.h"
#include "model/ProjectLimits.h"
#include "storage/DurableFile.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

namespace orvane {

namespace {

// Controllers written at once; more gain nothing once the disk is the limit.
constexpr std::size_t kMaxExportWriters = 4;
// The disk writes a file while the rest of it is encoded, not all of it at the end.
constexpr qint64 kWritebackPieceBytes = 4'194'304;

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

// What the writers of one run share: the job's control, a stop for the others once one fails,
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

// One protocol file, written durably; false when the run stopped on the way.
bool writeProtocolFile(const QString& path, const ControllerRecord& controller, const ControllerPayload& payload,
                       const TimelineEffect& effect, const ControllerOutputOptions& options,
                       const ChannelTables& tables, WritingRun& run)
{
    DurableFile file(path);
    file.setEarlyWriteback(kWritebackPieceBytes);
    if (!file.open(QIODevice::WriteOnly))
        fail(file.errorString());
    writeProtocolBytes(file, buildProtocolHeader(controller, payload, effect.frames.size(), options));
    for (const AnimationFrame& frame : effect.frames) {
        if (run.stopped())
            return false;
        writeProtocolBytes(file, encodeProtocolFrame(controller, payload, frame, options, tables));
        run.control.progress.fetch_add(1);
    }
    const qint64 expected = static_cast<qint64>(kProtocolHeaderBytes)
                            + qint64{3} * controller.portCount * payload.slotsPerPort
                                  * static_cast<qint64>(effect.frames.size());
    if (!file.flush() || file.size() != expected || !file.commit())
        fail("协议文件长度不正确或无法保存。");
    run.files.fetch_add(1);
    run.bytes.fetch_add(expected);
    return true;
}

// Every effect of one controller into its folder, in effect order.
void writeControllerFiles(const ProjectDocument& document, const ControllerPayload& payload, const QString& folder,
                          const ControllerOutputOptions& options, WritingRun& run)
{
    const ControllerRecord& controller = (*document.controllers)[payload.controllerIndex];
    const ChannelTables tables = buildChannelTables(controller, options);
    for (std::size_t k = 0; k < document.effects.size(); ++k)
        if (run.stopped()
            || !writeProtocolFile(QDir(folder).filePath(effectFileName(k)), controller, payload, document.effects[k],
                                  options, tables, run))
            return;
}

// Controllers are independent, so several are written at once: encoding one frame takes about as
// long as writing it, and the disk keeps up with more than one writer.
void writeAllControllers(const ProjectDocument& document, const std::vector<const ControllerPayload*>& payloads,
                         const QStringList& folders, const ControllerOutputOptions& options, WritingRun& run)
{
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next.fetch_add(1); i < payloads.size() && !run.stopped(); i = next.fetch_add(1)) {
            try {
                writeControllerFiles(document, *payloads[i], folders[static_cast<qsizetype>(i)], options, run);
            } catch (...) {
                run.fail(std::current_exception());
            }
        }
    };
    const std::size_t threads =
        std::min<std::size_t>({payloads.size(), std::max(1u, std::thread::hardware_concurrency()), kMaxExportWriters});
    std::vector<std::thread> helpers;
    helpers.reserve(threads);
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::exception&) {
            break; // no thread to spare: fewer writers do the same work
        }
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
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
        QStringList folders;
        for (const ControllerPayload& payload : payloads) {
            if (payload.slotsPerPort <= 0)
                continue;
            const QString folder = QDir(staging).filePath(payload.folderName);
            if (!QDir().mkdir(folder))
                fail("无法创建控制器文件夹。");
            wired.push_back(&payload);
            folders.push_back(folder);
        }
        WritingRun run(control);
        writeAllControllers(document, wired, folders, options, run);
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
