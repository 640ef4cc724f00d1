/*
 * Paints either a picture or a project's lamps in the colours of a chosen frame, and plays the
 * frames of a pattern. loadProjectPreview reads the document and calls selectPattern, which checks
 * the pattern and calls showFrame. Schema 1 holds its frames in the document. For schema 2,
 * showFrame calls requestPage for a frame it lacks, and applyFramePage stores the reply and calls
 * showFrame again with requestedFrame_. The timer moves only the slider, whose valueChanged leads
 * back to showFrame. The client must be set before a schema 2 document is loaded.
 */
#include "cloud/workspace/CloudPreviewDialog.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudRequest.h"
#include "cloud/CloudTask.h"
#include "cloud/CloudText.h"
#include "model/ProjectLimits.h"

#include <QComboBox>
#include <QFile>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <limits>
#include <optional>

namespace orvane {

namespace {

constexpr auto kLampLimit = static_cast<qsizetype>(kMaxProjectLamps);
constexpr qsizetype kPatternLimit = 128;
constexpr qint64 kFrameLimit = 100'000;
constexpr qint64 kPageSizeLimit = 256;
constexpr qint64 kDurationLimitMs = 60'000;

const QString kFramesPrefix = QStringLiteral("/api/v1/assets/");
const QString kFramesSuffix = QStringLiteral("/frames/");

QString tr8(const char* text)
{
    return translateCloudTextUtf8(text);
}

// Exactly "/api/v1/assets/" + one asset UUID + "/frames/": the address is the service's, and
// anything else in it (a query, more segments) would reach another endpoint.
bool isFramesUrl(const QString& url)
{
    if (!url.startsWith(kFramesPrefix) || !url.endsWith(kFramesSuffix))
        return false;
    // Prefix and suffix can share a slash: "/api/v1/assets/frames/" passes both tests above, yet
    // 22 - 15 - 8 gives -1, so the length must be checked before mid() is used.
    const qsizetype idLength = url.size() - kFramesPrefix.size() - kFramesSuffix.size();
    return idLength > 0 && isCloudUuid(url.mid(kFramesPrefix.size(), idLength));
}

// A JSON number with an integral value within 64 bits.
std::optional<qint64> integralValue(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The bound lies just below 2^53, up to which a double holds every integer exactly, so the
    // cast neither overflows nor hides a rounded value.
    if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) > 9.0e15)
        return std::nullopt;
    return static_cast<qint64>(number);
}

// Decoding stops at the first invalid character and gives an empty array instead of partial bytes;
// showFrame then finds the length wrong for any pattern that has slots.
QByteArray decodeFrame(const QJsonValue& text)
{
    const auto decoded =
        QByteArray::fromBase64Encoding(text.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded : QByteArray();
}

} // namespace

// Any kind other than "project" and "video" falls through to png.
QString previewFileSuffix(const QString& kind)
{
    if (kind == QLatin1String("project"))
        return QStringLiteral("json");
    return kind == QLatin1String("video") ? QStringLiteral("mp4") : QStringLiteral("png");
}

CloudPreviewDialog::Canvas::Canvas(CloudPreviewDialog* dialog) : QWidget(dialog), dialog_(dialog) {}

void CloudPreviewDialog::Canvas::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    dialog_->paintCanvas(painter, rect());
}

CloudPreviewDialog::CloudPreviewDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("CloudPreviewDialog"));
    setWindowTitle(tr8("Orvane 云端预览"));
    resize(900, 640);
    setMinimumSize(640, 420);

    auto* layout = new QVBoxLayout(this);
    canvas_ = new Canvas(this);
    canvas_->setObjectName(QStringLiteral("CloudPreviewCanvas"));
    canvas_->setMinimumHeight(320);
    layout->addWidget(canvas_, 1);

    auto* row = new QHBoxLayout;
    patternBox_ = new QComboBox(this);
    patternBox_->setObjectName(QStringLiteral("CloudPreviewPattern"));
    patternBox_->setMinimumWidth(210);
    patternBox_->setEnabled(false);
    row->addWidget(patternBox_);
    playButton_ = new QPushButton(tr8("播放"), this);
    playButton_->setObjectName(QStringLiteral("CloudPreviewPlay"));
    playButton_->setEnabled(false);
    row->addWidget(playButton_);
    // Texts from the service (errors) are shown as they are, never as markup.
    infoLabel_ = new QLabel(this);
    infoLabel_->setObjectName(QStringLiteral("CloudPreviewInfo"));
    infoLabel_->setTextFormat(Qt::PlainText);
    row->addWidget(infoLabel_, 1);
    layout->addLayout(row);

    positionSlider_ = new QSlider(Qt::Horizontal, this);
    positionSlider_->setObjectName(QStringLiteral("CloudPreviewPosition"));
    positionSlider_->setEnabled(false);
    layout->addWidget(positionSlider_);

    frameTimer_ = new QTimer(this);
    pageWatcher_ = new QFutureWatcher<CloudResponse>(this);

    connect(patternBox_, &QComboBox::currentIndexChanged, this, &CloudPreviewDialog::selectPattern);
    connect(positionSlider_, &QSlider::valueChanged, this, &CloudPreviewDialog::showFrame);
    connect(playButton_, &QPushButton::clicked, this, &CloudPreviewDialog::togglePlayback);
    connect(frameTimer_, &QTimer::timeout, this, &CloudPreviewDialog::advanceFrame);
    // Connected once here, before any setFuture call, so the end of a quick request cannot be
    // missed.
    connect(pageWatcher_, &QFutureWatcher<CloudResponse>::finished, this, &CloudPreviewDialog::applyFramePage);
}

CloudPreviewDialog::~CloudPreviewDialog()
{
    // The running task holds the raw client pointer, so the dialog waits for it here; otherwise
    // the request could go on using the client after the dialog is gone.
    if (pageRequestRunning_)
        pageWatcher_->waitForFinished();
}

bool CloudPreviewDialog::loadProjectPreview(const QString& path, QString* error)
{
    // Stores the translated message when the caller passed a place for it and returns false, so
    // each check can leave in one statement.
    const auto fail = [error](const char* text) {
        if (error)
            *error = tr8(text);
        return false;
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxPreviewDocumentBytes)
        return fail("无法读取工程预览，或文件超过 256 MiB。");
    const QByteArray bytes = file.readAll();
    file.close();
    PreviewDocument document;
    if (!readPreviewDocument(bytes, kLampLimit, document))
        return fail("工程预览不是有效 JSON 对象。");
    const QJsonObject& root = document.root;
    const QJsonArray patterns = root.value(QLatin1String("patterns")).toArray();
    const int schema = root.value(QLatin1String("preview_schema")).toInt(0);
    paged_ = schema == 2;
    framesUrl_ = root.value(QLatin1String("frames_url")).toString();
    versionId_ = root.value(QLatin1String("version_id")).toString();

    // Schema 2 needs a client and a well-formed address and version id, because requestPage builds
    // its request from them; schema 1 needs none of these.
    const bool schemaOk = schema == 1 || (schema == 2 && client && isFramesUrl(framesUrl_) && isCloudUuid(versionId_));
    if (!schemaOk || document.lampCount < 1 || document.lampCount > kLampLimit || patterns.size() > kPatternLimit)
        return fail("工程预览版本或规模不支持。");
    if (document.lampError)
        return fail(document.lampError);

    imageMode_ = false;
    lamps_ = std::move(document.lamps);
    patterns_ = patterns;
    sharedSlotIds_ = root.value(QLatin1String("lamp_ids_by_slot")).toArray();
    minX_ = document.minX;
    minY_ = document.minY;
    maxX_ = document.maxX;
    maxY_ = document.maxY;

    {
        // clear() and the first addItem() change the current index, which would run selectPattern
        // while the list is half filled.
        const QSignalBlocker blocker(patternBox_);
        patternBox_->clear();
        for (const QJsonValue& pattern : std::as_const(patterns_))
            patternBox_->addItem(pattern.toObject().value(QLatin1String("name")).toString());
        patternBox_->setEnabled(!patterns_.isEmpty());
    }
    // Without patterns there is nothing to select, so the frame state is emptied here; with no
    // frame bytes paintCanvas draws each lamp in its base colour.
    if (patterns_.isEmpty()) {
        stopPlaying();
        frames_ = QJsonArray();
        frameBytes_.clear();
        frameCount_ = 0;
        patternReady_ = false;
        playButton_->setEnabled(false);
        positionSlider_->setEnabled(false);
        infoLabel_->setText(tr8("静态灯位"));
    } else {
        {
            // Blocked so that the explicit call below is the only selection; the index is usually
            // 0 already, in which case the signal would not come at all.
            const QSignalBlocker blocker(patternBox_);
            patternBox_->setCurrentIndex(0);
        }
        selectPattern(0);
    }
    canvas_->update();
    return true;
}

void CloudPreviewDialog::stopPlaying()
{
    frameTimer_->stop();
    playing_ = false;
    playButton_->setText(tr8("播放"));
}

void CloudPreviewDialog::refusePattern(const char* text)
{
    infoLabel_->setText(tr8(text));
    playButton_->setEnabled(false);
}

// Clears the old pattern's frames and disables the controls before any check, so a refused pattern
// leaves nothing playable. patternReady_ turns true only after the last check, and requestPage
// relies on it.
void CloudPreviewDialog::selectPattern(int index)
{
    stopPlaying();
    frames_ = QJsonArray();
    frameBytes_.clear();
    playButton_->setEnabled(false);
    positionSlider_->setEnabled(false);
    patternReady_ = false;
    if (index < 0 || index >= patterns_.size())
        return;

    const QJsonObject pattern = patterns_.at(index).toObject();
    // Schema 2 patterns share the document's single slot list, while schema 1 patterns each bring
    // their own.
    const QJsonArray slotIds = paged_ ? sharedSlotIds_ : pattern.value(QLatin1String("lamp_ids_by_slot")).toArray();
    const QJsonArray frames = pattern.value(QLatin1String("frames_rgb_base64")).toArray();
    const double fps = pattern.value(QLatin1String("fps")).toDouble(30.0);
    if (slotIds.size() > kLampLimit || !std::isfinite(fps) || fps < 1.0 || fps > 120.0) {
        refusePattern("帧率或帧规模无效。");
        return;
    }

    // Maps lamp id to position in the slot list, which is also its position in the frame bytes. A
    // repeated id keeps its last position, since insert replaces the earlier one.
    QHash<QString, qint32> slotOf;
    slotOf.reserve(slotIds.size());
    for (qsizetype i = 0; i < slotIds.size(); ++i) {
        const QJsonValue id = slotIds.at(i);
        if (!id.isString()) {
            refusePattern("灯点映射无效。");
            return;
        }
        slotOf.insert(id.toString(), static_cast<qint32>(i));
    }
    // Lamps the pattern does not name get slot -1, which paintCanvas takes as a sign to use the
    // base colour.
    for (PreviewLamp& lamp : lamps_)
        lamp.slot = slotOf.value(lamp.id, -1);

    fps_ = fps;
    slotCount_ = static_cast<qint32>(slotIds.size());
    frames_ = frames;
    // A missing or fractional frame_count becomes -1 and a bad frames_per_page becomes 0; both
    // fall outside the ranges tested below, so one refusal covers every case.
    const qint64 frameCount =
        paged_ ? integralValue(pattern.value(QLatin1String("frame_count"))).value_or(-1) : frames.size();
    const qint64 perPage =
        paged_ ? integralValue(pattern.value(QLatin1String("frames_per_page"))).value_or(0) : 0;
    const bool countOk = frameCount >= 0 && frameCount <= kFrameLimit;
    const bool pageOk = !paged_ || (perPage >= 1 && perPage <= kPageSizeLimit);
    frameCount_ = countOk ? static_cast<qint32>(frameCount) : 0;
    framesPerPage_ = pageOk ? static_cast<qint32>(perPage) : 0;
    // Marks that no page is loaded, so the first showFrame of a paged pattern goes to requestPage.
    pageStart_ = -1;
    if (!countOk || !pageOk) {
        refusePattern("工程帧页索引无效。");
        return;
    }
    patternReady_ = true;

    // QTimer takes whole milliseconds: 30 fps gives 33, 120 fps gives 8. In a paged pattern
    // showFrame replaces this with each frame's own duration.
    frameTimer_->setInterval(std::max(1, static_cast<int>(std::lround(1000.0 / fps))));
    {
        // Blocked because setRange and setValue may or may not emit valueChanged, depending on the
        // old position; showFrame(0) below then runs exactly once either way.
        const QSignalBlocker blocker(positionSlider_);
        positionSlider_->setRange(0, std::max(0, frameCount_ - 1));
        positionSlider_->setValue(0);
    }
    positionSlider_->setEnabled(frameCount_ > 1);
    playButton_->setEnabled(frameCount_ > 1);
    showFrame(0);
}

// Shows a frame at once if its data is here, else asks for its page and returns; applyFramePage
// calls it again later. requestedFrame_ is set first, so the wish survives the wait, while
// currentFrame_ changes only when the frame is really taken.
void CloudPreviewDialog::showFrame(int frame)
{
    if (frame < 0 || frame >= frameCount_)
        return;
    requestedFrame_ = frame;
    if (paged_ && (pageStart_ < 0 || frame < pageStart_ || frame >= pageStart_ + frames_.size())) {
        requestPage(frame);
        return;
    }
    currentFrame_ = frame;
    // With a page starting at frame 128, frame 130 is entry 2 of both frames_ and durations_.
    const qsizetype local = paged_ ? frame - pageStart_ : frame;
    frameBytes_ = decodeFrame(frames_.at(local));
    if (paged_)
        frameTimer_->setInterval(durations_.at(local).toInt(0));

    // A frame is three bytes, red, green and blue, per slot: 2 slots need exactly 6 bytes.
    if (frameBytes_.size() == 3 * static_cast<qsizetype>(slotCount_)) {
        const QString lamps = QString::number(lamps_.size());
        const QString last = QString::number(std::max(0, frameCount_ - 1));
        if (paged_) {
            infoLabel_->setText(tr8("%1 灯 · 帧 %2 / %3 · %4 ms")
                                    .arg(lamps, QString::number(frame), last, QString::number(frameTimer_->interval())));
        } else {
            infoLabel_->setText(tr8("%1 灯 · 帧 %2 / %3 · %4 FPS")
                                    .arg(lamps, QString::number(frame), last,
                                         QString::number(fps_, 'g', QLocale::FloatingPointShortest)));
        }
    } else {
        frameTimer_->stop();
        playButton_->setEnabled(false);
        infoLabel_->setText(tr8("工程帧长度无效。"));
        frameBytes_.clear();
    }
    // requestPage stops the timer while a page loads, so paged playback has to be started again by
    // each frame shown. Unpaged playback keeps its timer running.
    if (paged_ && playing_ && !frameBytes_.isEmpty())
        frameTimer_->start();
    canvas_->update();
}

// Only one request runs at a time. A call during a request just records the frame, and
// applyFramePage picks up the latest one when the reply is in.
void CloudPreviewDialog::requestPage(int frame)
{
    requestedFrame_ = frame;
    if (pageRequestRunning_ || !client)
        return;
    // The page number divides by the page size: a pattern without a valid one asks for nothing.
    if (!patternReady_ || framesPerPage_ < 1) {
        infoLabel_->setText(tr8("工程帧页索引无效。"));
        return;
    }
    // Playback pauses while the page loads, but playing_ stays set, so showFrame resumes it once
    // the frame is there.
    frameTimer_->stop();
    infoLabel_->setText(tr8("正在读取帧页…"));
    // Remembered so that applyFramePage can tell a reply for this pattern from one that arrives
    // after another was chosen.
    pendingPattern_ = patternBox_->currentIndex();
    // Pages count from 0 by whole division: with 64 frames per page, frame 130 is on page 2, which
    // starts at frame 128.
    const QString path = framesUrl_
                         + QStringLiteral("?preview_version=%1&pattern=%2&page=%3")
                               .arg(versionId_)
                               .arg(pendingPattern_)
                               .arg(frame / framesPerPage_);
    pageRequestRunning_ = true;
    pageWatcher_->setFuture(startCloudTask(
        [client = client, path] { return client->request("GET", path, QJsonObject()); }));
}

void CloudPreviewDialog::applyFramePage()
{
    // Must be cleared first, since requestPage, reached from here directly or through showFrame,
    // returns early while it is set.
    pageRequestRunning_ = false;
    const QFuture<CloudResponse> future = pageWatcher_->future();
    // A finished future can hold no result, for example after cancellation, and result() may only
    // be called when there is one.
    const CloudResponse response = future.resultCount() > 0 ? future.result() : CloudResponse();
    if (patternBox_->currentIndex() != pendingPattern_) {
        // A page of the pattern shown before; a chosen pattern that failed its checks asks for none.
        if (patternReady_)
            requestPage(requestedFrame_);
        return;
    }
    const auto refuse = [this](const QString& text) {
        stopPlaying();
        infoLabel_->setText(text);
    };
    if (!response.isSuccess()) {
        refuse(translateCloudText(response.error));
        return;
    }
    const QJsonObject& page = response.data;
    const QJsonArray frames = page.value(QLatin1String("frames_rgb_base64")).toArray();
    const QJsonArray durations = page.value(QLatin1String("durations_ms")).toArray();
    const std::optional<qint64> first = integralValue(page.value(QLatin1String("first_frame")));
    // The page must belong to the loaded version, start on a page boundary, stay inside the
    // pattern and bring one duration per frame. showFrame indexes both arrays with the same number
    // and relies on this.
    const bool valid = framesPerPage_ >= 1 && page.value(QLatin1String("version_id")).toString() == versionId_
                       && first && *first >= 0 && *first % framesPerPage_ == 0 && !frames.isEmpty()
                       && frames.size() <= framesPerPage_ && *first + frames.size() <= frameCount_
                       && durations.size() == frames.size();
    if (!valid) {
        refuse(tr8("云端帧页格式无效。"));
        return;
    }
    // All durations are checked before any is stored, because showFrame passes them straight to
    // the timer, where 0 would fire without pause.
    for (const QJsonValue& duration : durations) {
        const std::optional<qint64> ms = integralValue(duration);
        if (!ms || *ms < 1 || *ms > kDurationLimitMs) {
            refuse(tr8("云端帧时长无效。"));
            return;
        }
    }
    frames_ = frames;
    durations_ = durations;
    pageStart_ = static_cast<qint32>(*first);
    // Uses the latest wish, not the frame that caused this request: if the slider has moved to
    // another page meanwhile, showFrame asks for that one.
    showFrame(requestedFrame_);
}

void CloudPreviewDialog::togglePlayback()
{
    if (playing_ || frameTimer_->isActive()) {
        stopPlaying();
        return;
    }
    if (!playButton_->isEnabled())
        return;
    // Set before showFrame, which starts the timer for a paged pattern only while playing_ is
    // true. The timer is not started here in that case, as the page may still have to be fetched.
    playing_ = true;
    playButton_->setText(tr8("暂停"));
    if (paged_)
        showFrame(requestedFrame_);
    else
        frameTimer_->start();
}

void CloudPreviewDialog::advanceFrame()
{
    // Wraps from the last frame to the first: with 3 frames, 2 goes to (2 + 1) % 3 = 0. The
    // slider's signal does the showing, so slider and picture stay together.
    if (frameCount_ > 1)
        positionSlider_->setValue((currentFrame_ + 1) % frameCount_);
}

// Switches paintCanvas to the picture through imageMode_, which loadProjectPreview switches back.
// A file that fails to load leaves the previous picture and mode in place.
bool CloudPreviewDialog::loadImagePreview(const QString& path, QString* error)
{
    frameTimer_->stop();
    QPixmap picture;
    if (!picture.load(path) || picture.isNull()) {
        if (error)
            *error = tr8("图片预览格式无效。");
        return false;
    }
    picture_ = picture;
    imageMode_ = true;
    patternBox_->setEnabled(false);
    playButton_->setEnabled(false);
    positionSlider_->setEnabled(false);
    infoLabel_->setText(
        tr8("图片 · %1 × %2").arg(QString::number(picture_.width()), QString::number(picture_.height())));
    canvas_->update();
    return true;
}

void CloudPreviewDialog::paintCanvas(QPainter& painter, const QRect& rect)
{
    const int width = rect.width();
    const int height = rect.height();
    painter.fillRect(rect, Qt::black);
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (imageMode_) {
        if (picture_.isNull())
            return;
        // Fits the picture whole and centres it: 1600 × 1200 in a 900 × 600 canvas becomes 800 ×
        // 600 with 50 pixels free on each side.
        const QSize size = picture_.size().scaled(width, height, Qt::KeepAspectRatio);
        painter.drawPixmap(QRect((width - size.width()) / 2, (height - size.height()) / 2, size.width(),
                                 size.height()),
                           picture_);
        return;
    }
    if (lamps_.empty())
        return;
    painter.setPen(Qt::NoPen);
    // The smaller ratio fits both directions with 20 pixels of margin per side. An 840 × 340
    // canvas and lamps spanning 100 × 50 give min(8, 6) = 6, so the leftmost lamp centre lands at
    // (0 - 50) * 6 + 420 = 120. The 0.001 floor avoids dividing by zero when the lamps lie on one
    // line or point.
    const double scale = std::min(std::max(width - 40, 1) / std::max(maxX_ - minX_, 0.001),
                                  std::max(height - 40, 1) / std::max(maxY_ - minY_, 0.001));
    const double centreX = (minX_ + maxX_) / 2.0;
    const double centreY = (minY_ + maxY_) / 2.0;
    // Read as unsigned, since a plain char may be signed and would turn colour values above 127
    // negative.
    const auto* bytes = reinterpret_cast<const uchar*>(frameBytes_.constData());
    const qsizetype byteCount = frameBytes_.size();
    QRgb brushColour = 0;
    bool brushSet = false;
    for (const PreviewLamp& lamp : lamps_) {
        QRgb colour = lamp.base.rgba();
        // Tests the last of the lamp's three bytes: slot 1 uses bytes 3 to 5, so it needs at least
        // 6. Lamps without a slot, and all lamps while no frame is decoded, keep their base
        // colour.
        if (lamp.slot >= 0 && 3 * static_cast<qsizetype>(lamp.slot) + 2 < byteCount) {
            const qsizetype at = 3 * static_cast<qsizetype>(lamp.slot);
            colour = qRgba(bytes[at], bytes[at + 1], bytes[at + 2], 255);
        }
        // Neighbouring lamps mostly share a colour: the brush changes only when it must.
        if (!brushSet || colour != brushColour) {
            painter.setBrush(QColor::fromRgba(colour));
            brushColour = colour;
            brushSet = true;
        }
        // At least 1.5 pixels, so lamps stay visible when a large layout is scaled down.
        const double radius = std::max(lamp.radius * scale, 1.5);
        painter.drawEllipse(QPointF((lamp.x - centreX) * scale + width / 2.0, (lamp.y - centreY) * scale + height / 2.0),
                            radius, radius);
    }
}

} // namespace orvane
