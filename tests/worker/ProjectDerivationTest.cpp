/*
 * Runs the worker on saved project files and compares what it derives with the document they were
 * saved from: the preview as JSON and in packed form, the pages of frames, the thumbnail and the
 * controller package. Most tests build a ProjectDocument, pass it through storedProject, run the
 * worker and check the status before reading files by role. pagedOptions decides the form of the
 * preview: with its version and address the frames go to pages, without them the preview carries
 * them itself. The package tests export the same document with publishProtocolFiles and treat the
 * first 512 bytes of a file apart, because they hold random filler.
 */
#include "ExportProjects.h"
#include "WorkerRun.h"

#include "cloud/workspace/PreviewDocumentReader.h"
#include "generation/GeneratedFrames.h"
#include "model/ProjectLimits.h"
#include "output/ControllerPublishing.h"
#include "storage/ProjectFile.h"
#include "support/TestFiles.h"
#include "worker/ZipWriter.h"

#include <QCryptographicHash>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace orvane {
namespace {

// Must stay 36 characters long: a packed page holds it at bytes 8 to 43, and the first frame's
// number follows at 44.
const QString kVersion = QStringLiteral("0b7a2c3e-5d1f-4a8e-9c6b-2f4e8d1a3b5c");
// Compared as text in the preview; no test here requests it.
const QString kFramesUrl = QStringLiteral("/api/v1/assets/9d3e1f20-7a6b-4c5d-8e9f-0a1b2c3d4e5f/frames/");

// Without a rate the fps key is left out altogether, which is how the timing test tells "no rate"
// from a given one.
QJsonObject pagedOptions(std::optional<double> fps = std::nullopt)
{
    QJsonObject options{{QStringLiteral("version_id"), kVersion}, {QStringLiteral("frames_url"), kFramesUrl}};
    if (fps)
        options.insert(QStringLiteral("fps"), *fps);
    return options;
}

// A colour as the canvas shows it.
QByteArray shown(const Color& color)
{
    // The sum is an int, so it is cut at 255 before it is narrowed and cannot wrap: 250 with a
    // white of 10 gives 255, and 1 gives 11.
    const auto channel = [&](std::uint8_t value) { return static_cast<char>(std::min(255, value + color.w)); };
    QByteArray rgb;
    rgb.append(channel(color.r)).append(channel(color.g)).append(channel(color.b));
    return rgb;
}

// Three bytes for a lamp, in the order of the frame's colours, so five lamps give 15 bytes. This
// is the form of a frame after its base64 is undone. The payload must hold colours, as the result
// of colors() is dereferenced unchecked.
QByteArray expectedRgb(const AnimationFrame& frame)
{
    QByteArray bytes;
    for (const Color& color : *frame.payload.colors())
        bytes += shown(color);
    return bytes;
}

// Saves `document` as `name` and copies it to a file without a suffix, as the service stores it.
QString storedProject(const QTemporaryDir& dir, const ProjectDocument& document, const QString& name)
{
    const QString saved = dir.filePath(name);
    const ProjectSaveResult result = saveProjectFile(saved, document, {});
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the path is still returned.
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    // "design.vdx" becomes "stored-design", so the path says nothing of the format and the worker
    // gets the real name as an argument.
    const QString stored = dir.filePath(QStringLiteral("stored-") + QFileInfo(name).completeBaseName());
    // QFile::copy does not overwrite, so a base name can be used once in a folder.
    EXPECT_TRUE(QFile::copy(saved, stored));
    return stored;
}

// The preview as the cloud preview reads it: every lamp taken, none refused.
void expectClientReads(const QByteArray& preview, std::size_t lamps)
{
    PreviewDocument read;
    // A failed read leaves this helper alone; the calling test goes on to its own checks.
    ASSERT_TRUE(readPreviewDocument(preview, static_cast<qsizetype>(kMaxProjectLamps), read));
    EXPECT_EQ(read.lampError, nullptr) << read.lampError;
    EXPECT_EQ(read.lamps.size(), lamps);
}

// A value that is no array gives an empty list, and an element that is no object gives an empty
// one. Callers therefore assert the size before they index.
std::vector<QJsonObject> objects(const QJsonValue& array)
{
    std::vector<QJsonObject> list;
    for (const QJsonValue& value : array.toArray())
        list.push_back(value.toObject());
    return list;
}

// Five wired lamps; 300 frames of varying durations (two pages) and a pattern of two frames.
ProjectDocument pagedProject()
{
    ProjectDocument document = test::wiredProject({{3, 2}}, {300, 2});
    // The durations run from 10 to 16 ms and start again after seven frames. A page that began at
    // the wrong frame would show it: with 256 frames to a page, page 1 starts at frame 256, and
    // 256 % 7 = 4 makes that 14 ms and not 10.
    for (std::size_t f = 0; f < 300; ++f)
        document.effects[0].frames[f].durationMs = static_cast<std::int32_t>(10 + f % 7);
    document.effects[1].frames[0].id = 1000;
    document.effects[1].frames[1].id = 1001;
    return document;
}

TEST(ProjectDerivation, ThePagedPreviewCarriesTheProjectsLampsPatternsAndEveryFrame)
{
    const ProjectDocument document = pagedProject();
    QTemporaryDir dir;
    const QString input = storedProject(dir, document, QStringLiteral("design.vdx"));

    const test::WorkerRun run =
        test::runWorker(QStringLiteral("project"), input, QStringLiteral("design.vdx"), dir.filePath("out"), pagedOptions());
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    ASSERT_EQ(run.status(), QStringLiteral("ready")) << run.output.toStdString();

    const QJsonObject preview = run.jsonOf(QStringLiteral("preview"));
    expectClientReads(run.bytesOf(QStringLiteral("preview")), 5);
    EXPECT_EQ(run.files().value("preview").value("content_type").toString(), QStringLiteral("application/json"));
    EXPECT_EQ(preview.value("preview_schema").toInt(), 2);
    EXPECT_EQ(preview.value("version_id").toString(), kVersion);
    EXPECT_EQ(preview.value("frames_url").toString(), kFramesUrl);
    // The paged form lists the slots once for the whole preview; the unpaged form has the list
    // inside the pattern.
    const QJsonArray slots = preview.value("lamp_ids_by_slot").toArray();
    ASSERT_EQ(slots.size(), 5);
    const std::vector<QJsonObject> lamps = objects(preview.value("lamps"));
    ASSERT_EQ(lamps.size(), 5u);
    // This project has no background lamps, so the order of the lamps is also the order of the
    // slots. The lamps stand in one row, lamp i at x = i.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(lamps[i].value("id").toString(), slots[static_cast<qsizetype>(i)].toString()) << "lamp " << i;
        EXPECT_DOUBLE_EQ(lamps[i].value("x").toDouble(), static_cast<double>(i));
        EXPECT_DOUBLE_EQ(lamps[i].value("y").toDouble(), 0.0);
        EXPECT_DOUBLE_EQ(lamps[i].value("radius").toDouble(), 0.5);
        EXPECT_EQ(lamps[i].value("rgb").toArray(), (QJsonArray{255, 255, 255}));
    }

    const std::vector<QJsonObject> patterns = objects(preview.value("patterns"));
    ASSERT_EQ(patterns.size(), 2u);
    for (std::size_t p = 0; p < 2; ++p) {
        const TimelineEffect& effect = document.effects[p];
        EXPECT_EQ(patterns[p].value("name").toString(), QString::fromStdString(effect.name));
        EXPECT_EQ(patterns[p].value("frame_count").toInt(), static_cast<int>(effect.frames.size()));
        // The page size is taken from the preview, as a client would take it, and not fixed by the
        // test. The bounds matter below, where it is multiplied by the page number to get the
        // first frame.
        const int perPage = patterns[p].value("frames_per_page").toInt();
        ASSERT_GE(perPage, 1);
        ASSERT_LE(perPage, 256);
        // Every page the client asks for, in order, gives the project's frames and durations.
        std::size_t frame = 0;
        // Ends on the frames seen, not on a number of pages. With 256 frames to a page, the 300
        // frames come as 256 and 44.
        for (int page = 0; frame < effect.frames.size(); ++page) {
            const QString role = QStringLiteral("frames/%1/%2").arg(p).arg(page);
            ASSERT_TRUE(run.files().contains(role)) << role.toStdString();
            const QJsonObject reply = run.jsonOf(role);
            EXPECT_EQ(reply.value("first_frame").toInt(), page * perPage);
            // Written in, so that the service sends the page as it is stored.
            EXPECT_EQ(reply.value("version_id").toString(), kVersion) << role.toStdString();
            const QJsonArray frames = reply.value("frames_rgb_base64").toArray();
            const QJsonArray durations = reply.value("durations_ms").toArray();
            // An empty page would not move the frame counter on, so it must stop the loop here.
            ASSERT_FALSE(frames.isEmpty());
            ASSERT_LE(frames.size(), perPage);
            ASSERT_EQ(durations.size(), frames.size());
            for (qsizetype k = 0; k < frames.size(); ++k, ++frame) {
                EXPECT_EQ(QByteArray::fromBase64(frames[k].toString().toLatin1()), expectedRgb(effect.frames[frame]))
                    << "pattern " << p << " frame " << frame;
                EXPECT_EQ(durations[k].toInt(), effect.frames[frame].durationMs);
            }
        }
        EXPECT_EQ(frame, effect.frames.size());
    }
    // A page holds at most 256 frames, so page 1 of the first pattern has to exist whatever size
    // was chosen. The second pattern's two frames must end with page 0.
    EXPECT_TRUE(run.files().contains(QStringLiteral("frames/0/1"))) << "300 frames take more than one page";
    EXPECT_FALSE(run.files().contains(QStringLiteral("frames/1/1")));

    // A gzipped copy beside each JSON file where it pays, holding the same bytes; none beside
    // a picture, nor beside a page too small to gain.
    const struct {
        const char* role;
        bool packed;
    } packing[] = {{"preview", true}, {"frames/0/0", true}, {"frames/1/0", false}, {"thumbnail", false}};
    for (const auto& c : packing) {
        const QString role = QString::fromLatin1(c.role);
        // A missing entry reads as an empty string. The entry in the manifest and the .gz file on
        // the disk are checked apart, so neither may appear without the other.
        const QString gzipName = run.files().value(role).value("gzip_file").toString();
        EXPECT_EQ(!gzipName.isEmpty(), c.packed) << c.role;
        EXPECT_EQ(QFile::exists(run.pathOf(role) + QStringLiteral(".gz")), c.packed) << c.role;
        if (gzipName.isEmpty())
            continue;
        QFile packedFile(QDir(run.folder).filePath(gzipName));
        ASSERT_TRUE(packedFile.open(QIODevice::ReadOnly)) << c.role;
        const QByteArray packed = packedFile.readAll();
        const QByteArray plain = run.bytesOf(role);
        // The copy has to save at least an eighth. The division comes first and rounds down: 1000
        // plain bytes allow 125 * 7 = 875 packed ones.
        EXPECT_LE(packed.size(), plain.size() / 8 * 7) << c.role;
        EXPECT_EQ(test::gunzipped(packed), plain) << c.role;
    }

    const QImage thumbnail = QImage::fromData(run.bytesOf(QStringLiteral("thumbnail")), "PNG");
    // The full size, although the five lamps form a single row: the thumbnail does not shrink to
    // the shape of the project.
    EXPECT_EQ(thumbnail.size(), QSize(640, 360));
    EXPECT_EQ(run.files().value("thumbnail").value("content_type").toString(), QStringLiteral("image/png"));
}

// A packed file's little-endian word and float.
std::uint32_t wordAt(const QByteArray& bytes, qsizetype at)
{
    return test::littleEndianAt(bytes, at, 4);
}

// The bits are put together by wordAt from little-endian bytes and then copied into the float, so
// neither the host's byte order nor the alignment of the data matters.
float floatAt(const QByteArray& bytes, qsizetype at)
{
    const std::uint32_t bits = wordAt(bytes, at);
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

TEST(ProjectDerivation, ThePackedFormCarriesTheSameLampsColoursAndTimingsAsTheJsonPreview)
{
    // With background lamps.
    ProjectDocument document = pagedProject();
    // These coordinates are exact in binary, so nothing is lost between the JSON's doubles and the
    // packed floats. The ids 900 and 902 do not come back: the preview names background lamps by
    // their place, b0 and b1.
    document.editableBackgroundPoints() = {test::lamp(900, -3.25, 4.5, 0.75), test::lamp(902, 7.125, -2, 1.5)};
    (*document.backgroundPoints)[0].color = Color{10, 20, 30, 255, 40};
    QTemporaryDir dir;
    const QString input = storedProject(dir, document, QStringLiteral("design.vdx"));
    const test::WorkerRun run =
        test::runWorker(QStringLiteral("project"), input, QStringLiteral("design.vdx"), dir.filePath("out"), pagedOptions());
    ASSERT_EQ(run.status(), QStringLiteral("ready")) << run.output.toStdString();
    const QJsonObject preview = run.jsonOf(QStringLiteral("preview"));
    EXPECT_EQ(run.files().value("packed/layout").value("content_type").toString(), QStringLiteral("application/octet-stream"));

    // The layout: counts, the patterns as the preview lists them, then every lamp in drawing order.
    const QByteArray layout = run.bytesOf(QStringLiteral("packed/layout"));
    // The fixed part is 20 bytes: four letters and four words. It must be there before any of them
    // is read; the JSON header starts right after it.
    ASSERT_GE(layout.size(), 20);
    EXPECT_EQ(layout.left(4), QByteArray("OVPL"));
    EXPECT_EQ(wordAt(layout, 4), 1u);
    const std::uint32_t background = wordAt(layout, 8), slots = wordAt(layout, 12), headerLength = wordAt(layout, 16);
    EXPECT_EQ(background, 2u);
    EXPECT_EQ(slots, 5u);
    const QJsonObject header = QJsonDocument::fromJson(layout.mid(20, headerLength)).object();
    EXPECT_EQ(header.value("version_id").toString(), kVersion);
    const std::vector<QJsonObject> patterns = objects(preview.value("patterns"));
    const std::vector<QJsonObject> packedPatterns = objects(header.value("patterns"));
    ASSERT_EQ(packedPatterns.size(), patterns.size());
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        // These four have to be the preview's own values, so that a client can use either form
        // with the same page numbers.
        for (const char* key : {"name", "fps", "frame_count", "frames_per_page"})
            EXPECT_EQ(packedPatterns[p].value(QLatin1String(key)), patterns[p].value(QLatin1String(key))) << key;
        EXPECT_EQ(packedPatterns[p].value("work_frame_count").toInteger(),
                  static_cast<qint64>(document.effects[p].frames.size()));
    }
    const qsizetype lamps = background + slots;
    // The arrays start at the next multiple of four after the header, which keeps the floats
    // aligned. A header of 101 bytes ends at 121, and (121 + 3) / 4 * 4 = 124.
    const qsizetype arrays = (20 + headerLength + 3) / 4 * 4;
    // A lamp takes three floats and three colour bytes, 15 in all, so the seven lamps take 105
    // bytes with nothing after them.
    ASSERT_EQ(layout.size(), arrays + 15 * lamps);
    // The values lie in columns: all x, all y, all radii, then the colours in threes. With seven
    // lamps, lamp 2 has its x at 8, its y at 4 * 9 = 36, its radius at 4 * 16 = 64 and its colour
    // at 84 + 6 = 90, counted from the start of the arrays. The cast to unsigned char keeps
    // channels above 127 from turning negative.
    const auto lampAt = [&](qsizetype index) {
        QJsonArray rgb;
        for (int c = 0; c < 3; ++c)
            rgb.append(static_cast<unsigned char>(layout[arrays + 12 * lamps + 3 * index + c]));
        return std::tuple{floatAt(layout, arrays + 4 * index), floatAt(layout, arrays + 4 * (lamps + index)),
                          floatAt(layout, arrays + 4 * (2 * lamps + index)), rgb};
    };
    // Every lamp of the preview document is there, at its place in the packed order.
    const std::vector<QJsonObject> listed = objects(preview.value("lamps"));
    ASSERT_EQ(listed.size(), 7u);
    for (const QJsonObject& lamp : listed) {
        const QString id = lamp.value("id").toString();
        // Background lamps come first in the packed order, then the slots: "b1" is at 1, "0" at 2
        // + 0 = 2 and "4" at 6.
        const qsizetype index = id.startsWith('b') ? id.mid(1).toLongLong() : background + id.toLongLong();
        const auto [x, y, radius, rgb] = lampAt(index);
        EXPECT_FLOAT_EQ(x, static_cast<float>(lamp.value("x").toDouble())) << id.toStdString();
        EXPECT_FLOAT_EQ(y, static_cast<float>(lamp.value("y").toDouble())) << id.toStdString();
        EXPECT_FLOAT_EQ(radius, static_cast<float>(lamp.value("radius").toDouble())) << id.toStdString();
        EXPECT_EQ(rgb, lamp.value("rgb").toArray()) << id.toStdString();
    }

    // Every packed page holds the JSON page's frames, byte for byte, and its durations.
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        int frames = 0;
        for (int page = 0; frames < patterns[p].value("frame_count").toInt(); ++page) {
            const QString suffix = QStringLiteral("frames/%1/%2").arg(p).arg(page);
            const QJsonObject json = run.jsonOf(suffix);
            const QByteArray bytes = run.bytesOf(QStringLiteral("packed/") + suffix);
            // The fixed part of a page: four letters, a word, the 36 characters of the version,
            // then the first frame, the number of frames and the number of slots at 44, 48 and 52.
            ASSERT_GE(bytes.size(), 56) << suffix.toStdString();
            EXPECT_EQ(bytes.left(4), QByteArray("OVPF"));
            EXPECT_EQ(wordAt(bytes, 4), 1u);
            EXPECT_EQ(bytes.mid(8, 36), kVersion.toLatin1());
            EXPECT_EQ(wordAt(bytes, 44), static_cast<std::uint32_t>(json.value("first_frame").toInt()));
            const QJsonArray texts = json.value("frames_rgb_base64").toArray();
            const QJsonArray durations = json.value("durations_ms").toArray();
            const std::uint32_t count = wordAt(bytes, 48);
            // Has to hold before going on, because the count sets where the colours start and how
            // many durations are read.
            ASSERT_EQ(count, static_cast<std::uint32_t>(texts.size()));
            EXPECT_EQ(wordAt(bytes, 52), slots);
            // The durations, four bytes each, stand between the fixed part and the colours. For
            // two frames of five slots the colours start at 56 + 8 = 64 and the page ends at 64 +
            // 30 = 94.
            const qsizetype colours = 56 + 4 * qsizetype{count};
            ASSERT_EQ(bytes.size(), colours + qsizetype{count} * 3 * slots) << suffix.toStdString();
            for (qsizetype k = 0; k < texts.size(); ++k) {
                EXPECT_EQ(wordAt(bytes, 56 + 4 * k), static_cast<std::uint32_t>(durations[k].toInt()));
                EXPECT_EQ(bytes.mid(colours + k * 3 * slots, 3 * slots),
                          QByteArray::fromBase64(texts[k].toString().toLatin1()))
                    << suffix.toStdString() << " frame " << k;
            }
            // Counted from the packed page itself, so the final comparison also shows that the
            // packed pages add up to the whole pattern.
            frames += static_cast<int>(count);
        }
        EXPECT_EQ(frames, static_cast<int>(document.effects[p].frames.size()));
    }

    // Every packed file has its gzipped copy beside it, holding the same bytes.
    const QMap<QString, QJsonObject> made = run.files();
    for (auto file = made.begin(); file != made.end(); ++file) {
        if (!file.key().startsWith(QLatin1String("packed/")))
            continue;
        const QString gzipName = file.value().value("gzip_file").toString();
        // Applies to small pages too: frames/1/0 has no gzipped copy in its JSON form, but its
        // packed form must have one.
        ASSERT_FALSE(gzipName.isEmpty()) << file.key().toStdString();
        QFile packedFile(QDir(run.folder).filePath(gzipName));
        ASSERT_TRUE(packedFile.open(QIODevice::ReadOnly)) << file.key().toStdString();
        const QByteArray packed = packedFile.readAll();
        const QByteArray plain = run.bytesOf(file.key());
        // Any gain is enough here, unlike the eighth asked of the JSON files.
        EXPECT_LT(packed.size(), plain.size()) << file.key().toStdString();
        EXPECT_EQ(test::gunzipped(packed), plain) << file.key().toStdString();
    }
}

TEST(ProjectDerivation, ThePackageHoldsTheControllerExportsFilesWithItsSizeAndDigest)
{
    // The controller in the middle has no lamps, so the package has to leave it out and still keep
    // the one after it.
    const ProjectDocument document = test::wiredProject({{3, 2}, {}, {4}}, {3, 5});
    QTemporaryDir dir;
    const QString input = storedProject(dir, document, QStringLiteral("design.vdx"));
    const test::WorkerRun run =
        test::runWorker(QStringLiteral("project"), input, QStringLiteral("design.vdx"), dir.filePath("out"), pagedOptions());
    ASSERT_EQ(run.status(), QStringLiteral("ready")) << run.output.toStdString();

    const QByteArray package = run.bytesOf(QStringLiteral("package"));
    EXPECT_EQ(run.files().value("package").value("content_type").toString(), QStringLiteral("application/zip"));
    EXPECT_EQ(run.metadata().value("package_byte_size").toInteger(), package.size());
    EXPECT_EQ(run.metadata().value("package_sha256").toString(),
              QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex()));

    // The export dialog's own output with its default settings, but for the random filler of the
    // headers.
    GenerationControl control;
    const ControllerOutputResult exported =
        publishProtocolFiles(dir.filePath(QString()), document, ControllerOutputOptions{}, control);
    ASSERT_TRUE(exported.error.isEmpty()) << exported.error.toStdString();
    const QMap<QString, QByteArray> expected = test::folderContents(dir.filePath(QStringLiteral("VDQM")));
    const QMap<QString, QByteArray> entries = test::zipEntries(package);
    // Two controllers with lamps times two patterns.
    ASSERT_EQ(entries.keys().size(), 4);
    // The names from folderContents are relative to the VDQM folder, so the prefix is put back
    // before looking an entry up.
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        const QString name = QStringLiteral("VDQM/") + it.key();
        ASSERT_TRUE(entries.contains(name)) << name.toStdString();
        // The sizes are compared first because the next check skips 512 bytes and would miss a
        // difference within them.
        EXPECT_EQ(entries[name].size(), it.value().size()) << name.toStdString();
        EXPECT_EQ(entries[name].mid(512), it.value().mid(512)) << name.toStdString();
    }
}

// A protocol header without its random filler: the fields the offset in its first byte points
// at (or the short form's six bytes) and whether its check byte holds.
QByteArray headerFields(const QByteArray& header)
{
    // Read as unsigned, or an offset above 127 would turn negative.
    const auto offset = static_cast<unsigned char>(header[0]);
    if (offset == 0)
        return header.left(6);
    QByteArray fields = header.mid(offset, 49);
    // These positions count from the offset, not from the start of the header. They are set to
    // zero because their bytes differ from one export to the next.
    for (const int filler : {15, 17, 18, 20, 25, 26, 27, 28, 29, 30, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47})
        fields[filler] = 0;
    // Byte 511 must be the XOR of the two before it, as 0x12 and 0x30 give 0x22. Just whether it
    // holds goes into the result, as + or -, since the bytes themselves may differ between two
    // exports of one project.
    return fields + (header[511] == static_cast<char>(header[509] ^ header[510]) ? "+" : "-");
}

// `zip` with every entry's time and date stamped as the first entry of `like`.
QByteArray stampedLike(QByteArray zip, const QByteArray& like)
{
    // Time and date of the first local header, which stands at the very start of the archive. The
    // comparison that follows works only if all entries of `like` share this one stamp.
    const QByteArray stamp = like.mid(10, 4);
    // Searched from the end, since the same four bytes may turn up inside packed data.
    const qsizetype end = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    const std::uint32_t count = test::littleEndianAt(zip, end + 10, 2);
    qsizetype at = test::littleEndianAt(zip, end + 16, 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        // The stamp stands twice, in the central directory and in the entry's local header, whose
        // position the directory gives. Four bytes replace four, so the offsets read later stay
        // true.
        zip.replace(at + 12, 4, stamp);
        zip.replace(test::littleEndianAt(zip, at + 42, 4) + 10, 4, stamp);
        // A directory entry is 46 bytes plus its name, extra field and comment, whose lengths
        // vary.
        at += 46 + test::littleEndianAt(zip, at + 28, 2) + test::littleEndianAt(zip, at + 30, 2)
              + test::littleEndianAt(zip, at + 32, 2);
    }
    return zip;
}

TEST(ProjectDerivation, ThePackageIsTheExportsFilesZippedAsTheyWereWrittenOutAndReadBack)
{
    // Twelve controllers of one to three ports (one without lamps, so without files), one of them
    // with files of more than a MiB, and three patterns: names sort "-10" before "-2".
    const ProjectDocument document = test::wiredProject(
        {{1000, 700, 24}, {3, 2}, {}, {4}, {1, 1, 1}, {2}, {2}, {2}, {2}, {2}, {5}, {6, 1}}, {60, 3, 2});
    QTemporaryDir dir;
    const QString input = storedProject(dir, document, QStringLiteral("design.vdx"));
    const test::WorkerRun run =
        test::runWorker(QStringLiteral("project"), input, QStringLiteral("design.vdx"), dir.filePath("out"), pagedOptions());
    ASSERT_EQ(run.status(), QStringLiteral("ready")) << run.output.toStdString();
    const QByteArray package = run.bytesOf(QStringLiteral("package"));
    const QMap<QString, QByteArray> entries = test::zipEntries(package);

    // The program's own export: every file, but for its header's random filler.
    GenerationControl control;
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("export"))));
    const ControllerOutputResult exported =
        publishProtocolFiles(dir.filePath(QStringLiteral("export")), document, ControllerOutputOptions{}, control);
    ASSERT_TRUE(exported.error.isEmpty()) << exported.error.toStdString();
    const QMap<QString, QByteArray> files = test::folderContents(dir.filePath(QStringLiteral("export/VDQM")));
    // Eleven controllers with lamps times three patterns, 33 files.
    ASSERT_EQ(files.size(), 11 * 3);
    ASSERT_EQ(run.metadata().value("package_files").toInt(), files.size());
    QStringList expectedNames;
    for (const QString& name : files.keys())
        expectedNames.push_back(QStringLiteral("VDQM/") + name);
    // Both sides are sorted here, so this compares the names and not their order in the archive.
    // The byte comparison at the end covers the order.
    ASSERT_EQ(entries.keys(), expectedNames);
    for (const QString& name : files.keys()) {
        const QByteArray& entry = entries[QStringLiteral("VDQM/") + name];
        const QByteArray& file = files[name];
        ASSERT_EQ(entry.size(), file.size()) << name.toStdString();
        EXPECT_EQ(entry.mid(512), file.mid(512)) << name.toStdString();
        // The part left out above: the header is compared without its filler, and its check byte
        // must hold on both sides or on neither.
        EXPECT_EQ(headerFields(entry), headerFields(file)) << name.toStdString();
    }
    // 1 << 20 is 1,048,576 bytes. Without this check the test could pass with small files alone
    // and say nothing about large ones.
    EXPECT_GT(entries.first().size(), 1 << 20);

    // The archive is byte for byte what zipping those files from the disk makes: same order,
    // same deflate stream, same headers.
    const QString entryFolder = dir.filePath(QStringLiteral("entries"));
    const QString rezipped = dir.filePath(QStringLiteral("rezipped.zip"));
    {
        // The 1 is widened before the shift because 1 << 31 does not fit a 32-bit int. The block
        // ends the writer's life before the archive is read back.
        ZipWriter zip(rezipped, std::uint64_t{1} << 31);
        int n = 0;
        // The map hands the entries over sorted by name, so the package has to be in that order
        // too in order to match.
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            // Plain numbers serve as file names, because the entry names contain folders; addFile
            // gets the entry name separately.
            const QString path = QDir(entryFolder).filePath(QString::number(n++));
            ASSERT_TRUE(QDir().mkpath(entryFolder));
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(it.value()) == it.value().size());
            // Closed before the writer opens it, so that buffered bytes are on the disk.
            file.close();
            zip.addFile(it.key(), path);
        }
        zip.finish();
    }
    // Each stream is the fastest level's, as one call of zlib makes it of the whole file.
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        z_stream stream{};
        // Negative window bits ask for a bare deflate stream without zlib's header and check sum,
        // which is how a zip holds it. The zeroed stream makes zlib use its default allocator.
        ASSERT_EQ(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        QByteArray plain = it.value();
        // deflateBound gives room enough for the whole result, so one call with Z_FINISH can reach
        // Z_STREAM_END. It needs the stream set up above, as the bound depends on its settings.
        QByteArray packed(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(plain.size()))), '\0');
        stream.next_in = reinterpret_cast<Bytef*>(plain.data());
        stream.avail_in = static_cast<uInt>(plain.size());
        stream.next_out = reinterpret_cast<Bytef*>(packed.data());
        stream.avail_out = static_cast<uInt>(packed.size());
        ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
        packed.truncate(static_cast<qsizetype>(stream.total_out));
        deflateEnd(&stream);
        // The stream may be found anywhere in the archive; its place is settled by the whole
        // comparison below.
        EXPECT_GE(package.indexOf(packed), 0) << it.key().toStdString();
    }
    QFile expected(rezipped);
    ASSERT_TRUE(expected.open(QIODevice::ReadOnly));
    // The archive made here has its own times, so they are set to the package's before comparing.
    // Any other difference still counts.
    const QByteArray expectedZip = stampedLike(expected.readAll(), package);
    ASSERT_EQ(expectedZip.size(), package.size());
    // Compared as a plain truth value, so that a failure does not print two archives of this size.
    EXPECT_TRUE(expectedZip == package) << "the archives differ";
}

TEST(ProjectDerivation, LampsKeepTheirCanvasColoursAndAnUnpagedPreviewCarriesItsFrames)
{
    ProjectDocument document = test::documentWith({test::line(1, 1, 3)});
    document.editableBackgroundPoints() = {test::lamp(900, -3.25, 4.5, 0.75)};
    (*document.backgroundPoints)[0].color = Color{10, 20, 30, 255, 40};
    // The middle lamp: 250 + 10 is cut at 255, and 1 and 2 become 11 and 12, the third row
    // expected below.
    document.editableGraph(0).points.editable(1).color = Color{250, 1, 2, 255, 10};
    TimelineEffect effect = test::heldEffect(1, 10, 2, 3);
    // Quotes and characters beyond ASCII, so the name comes back whole only if the JSON escapes
    // and encodes it properly.
    effect.name = "渐变 \"A\"";
    // The second frame as it should be shown: 100 + 200 is cut at 255 and the two zeros become
    // 200, giving ffc8c8; a default Color shows as ffffff; and with no white 1, 2, 3 stay as they
    // are.
    effect.frames[1].payload = FramePayload::fromColors(ColorList{Color{100, 0, 0, 255, 200}, Color{}, Color{1, 2, 3, 255, 0}});
    document.effects.push_back(effect);
    QTemporaryDir dir;
    const QString input = storedProject(dir, document, QStringLiteral("design.vdx"));

    // Without the version's frame address the preview carries its frames itself.
    const test::WorkerRun run =
        test::runWorker(QStringLiteral("project"), input, QStringLiteral("design.vdx"), dir.filePath("out"));
    ASSERT_EQ(run.status(), QStringLiteral("ready")) << run.output.toStdString();
    const QJsonObject preview = run.jsonOf(QStringLiteral("preview"));
    // One background lamp and the three of the line.
    expectClientReads(run.bytesOf(QStringLiteral("preview")), 4);
    EXPECT_EQ(preview.value("preview_schema").toInt(), 1);
    const std::vector<QJsonObject> lamps = objects(preview.value("lamps"));
    ASSERT_EQ(lamps.size(), 4u);
    struct Expected {
        const char* id;
        double x, y, radius;
        QJsonArray rgb;
    };
    const Expected expected[] = {
        {"b0", -3.25, 4.5, 0.75, {50, 60, 70}}, // background lamps first; white brightens each channel
        {"0", 0, 0, 0.5, {255, 255, 255}},
        {"1", 1, 0, 0.5, {255, 11, 12}},
        {"2", 2, 0, 0.5, {255, 255, 255}},
    };
    for (std::size_t i = 0; i < lamps.size(); ++i) {
        EXPECT_EQ(lamps[i].value("id").toString(), QLatin1String(expected[i].id));
        EXPECT_DOUBLE_EQ(lamps[i].value("x").toDouble(), expected[i].x);
        EXPECT_DOUBLE_EQ(lamps[i].value("y").toDouble(), expected[i].y);
        EXPECT_DOUBLE_EQ(lamps[i].value("radius").toDouble(), expected[i].radius);
        EXPECT_EQ(lamps[i].value("rgb").toArray(), expected[i].rgb) << expected[i].id;
    }
    const std::vector<QJsonObject> patterns = objects(preview.value("patterns"));
    ASSERT_EQ(patterns.size(), 1u);
    EXPECT_EQ(patterns[0].value("name").toString(), QString::fromStdString(effect.name));
    EXPECT_DOUBLE_EQ(patterns[0].value("fps").toDouble(), 25.0);
    // The background lamp b0 has no slot, so a frame holds three colours, nine bytes, for the four
    // lamps listed.
    EXPECT_EQ(patterns[0].value("lamp_ids_by_slot").toArray(), (QJsonArray{"0", "1", "2"}));
    const QJsonArray frames = patterns[0].value("frames_rgb_base64").toArray();
    ASSERT_EQ(frames.size(), 2);
    EXPECT_EQ(QByteArray::fromBase64(frames[1].toString().toLatin1()),
              QByteArray::fromHex("ffc8c8ffffff010203"));
    for (const QString& role : run.files().keys())
        EXPECT_FALSE(role.startsWith(QLatin1String("frames/"))) << role.toStdString();

    // Nothing to export to: no package, and the export's reason says why.
    EXPECT_FALSE(run.files().contains(QStringLiteral("package")));
    // A project without controllers is still "ready": the missing package is explained in the
    // metadata and does not fail the run.
    EXPECT_EQ(run.metadata().value("package_detail").toString(), QStringLiteral("工程没有控制器。"));
}

TEST(ProjectDerivation, FrameTimingFollowsTheFileOrTheRateGivenAtUpload)
{
    struct Case {
        const char* name;
        bool olderForm; // a legacy file without the block that carries the whole model
        std::optional<double> fps;
        // The rate and the durations are checked apart, as a given rate need not change the
        // frames. In the second case 30 is reported while the frames keep their 40 ms; in the
        // older form 50 also sets them to 1000 / 50 = 20 ms. Without a usable rate, 40 ms gives
        // 1000 / 40 = 25.
        double expectedFps;
        int expectedDurationMs;
    };
    // Files written here keep each frame's 40 ms; the older form keeps none and plays at the rate
    // given at upload (its frames count as 40 ms without one).
    const Case cases[] = {
        {"design.vdx", false, std::nullopt, 25.0, 40},
        {"design.vdx", false, 30.0, 30.0, 40},
        {"design.vd", false, 50.0, 50.0, 40},
        {"design.vd", true, 50.0, 50.0, 20},
        {"design.vd", true, std::nullopt, 25.0, 40},
        {"design.vd", true, 500.0, 25.0, 40}, // a rate the preview cannot play is not taken
    };
    ProjectDocument document = test::wiredProject({{4}}, {6});
    for (AnimationFrame& frame : document.effects[0].frames)
        frame.durationMs = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.olderForm ? " (older form)" : "") + " at "
                     + (c.fps ? std::to_string(*c.fps) : "no rate"));
        QTemporaryDir dir;
        const QString input = storedProject(dir, document, QString::fromLatin1(c.name));
        if (c.olderForm) {
            QJsonObject legacy = QJsonDocument::fromJson(test::readAll(input)).object();
            // Makes sure there is a block to take out. Otherwise the removal would do nothing and
            // the case would quietly test the newer form.
            ASSERT_TRUE(legacy.contains(QStringLiteral("QtNative")));
            legacy.remove(QStringLiteral("QtNative"));
            QFile::remove(input);
            test::writeAll(input, QJsonDocument(legacy).toJson());
        }
        const test::WorkerRun run = test::runWorker(QStringLiteral("project"), input, QString::fromLatin1(c.name),
                                                    dir.filePath("out"), pagedOptions(c.fps));
        ASSERT_EQ(run.status(), QStringLiteral("ready")) << run.output.toStdString();
        const QJsonObject pattern = run.jsonOf(QStringLiteral("preview")).value("patterns").toArray()[0].toObject();
        EXPECT_DOUBLE_EQ(pattern.value("fps").toDouble(), c.expectedFps);
        const QJsonArray durations = run.jsonOf(QStringLiteral("frames/0/0")).value("durations_ms").toArray();
        // All six frames are expected on the first page, so this one page is enough to see every
        // duration.
        ASSERT_EQ(durations.size(), 6);
        for (const QJsonValue& duration : durations)
            EXPECT_EQ(duration.toInt(), c.expectedDurationMs);
    }
}

TEST(ProjectDerivation, AProjectItCannotReadFailsWithAReasonThatNamesNoPathOfTheService)
{
    QTemporaryDir dir;
    // A sound project, saved just to be cut in half for one of the cases.
    const QString real = storedProject(dir, test::wiredProject({{4}}, {3}), QStringLiteral("whole.vdx"));
    const QByteArray container = test::readAll(real);
    // The bytes look random but are the same on each run, so a failure can be repeated. They stay
    // within 0 to 250: byte 0 is 0 and byte 1 is 7919 % 251 = 138.
    QByteArray noise(4096, '\0');
    for (qsizetype i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 7919) % 251);
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // Four ways to be unreadable: bytes of no format, a real container that ends halfway, JSON
    // broken off inside an array, and complete JSON that holds no project.
    const Case cases[] = {
        {"noise.vdx", noise},
        {"cut.vdx", container.first(container.size() / 2)},
        {"broken.vd", "{\"Graphs\": [1, 2"},
        {"stranger.vd", "{\"hello\": 1}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The part before the first dot, so "noise.vdx" is stored as "stored-noise" and the cases
        // do not share a file.
        const QString input = dir.filePath(QStringLiteral("stored-") + QString::fromLatin1(c.name).section('.', 0, 0));
        test::writeAll(input, c.bytes);
        const test::WorkerRun run = test::runWorker(QStringLiteral("project"), input, QString::fromLatin1(c.name),
                                                    dir.filePath(QStringLiteral("out-") + QString::fromLatin1(c.name)));
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.status(), QStringLiteral("failed"));
        EXPECT_TRUE(run.detail().startsWith(QStringLiteral("工程文件无法读取："))) << run.detail().toStdString();
        // The fixed opening alone is not enough; some reason has to follow it.
        EXPECT_GT(run.detail().size(), QStringLiteral("工程文件无法读取：").size());
        EXPECT_FALSE(run.detail().contains(dir.path())) << run.detail().toStdString();
        // Checked beside the test's own folder, so that a path to another temporary file does not
        // get through either.
        EXPECT_FALSE(run.detail().contains(QLatin1String("/tmp"))) << run.detail().toStdString();
        EXPECT_TRUE(run.files().isEmpty());
    }
}

} // namespace
} // namespace orvane
