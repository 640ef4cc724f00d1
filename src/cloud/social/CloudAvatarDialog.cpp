/*
 * Lets the user choose an avatar, either a preset tile or a square cut from a picture of their
 * own, and hands the choice to the client for upload. The crop canvas stores the picture, a centre
 * and a zoom, and derives the square from them whenever it is asked; the dialog reads that square
 * only at the moment of saving. The preset load at construction and each save both go through
 * runRequest, which disables the content area until requestFinished releases it. Loading presets
 * has two steps: loadPresets fetches data and pictures without touching widgets, then showPresets
 * builds the buttons.
 */
#include "cloud/social/CloudAvatarDialog.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudResponse.h"
#include "cloud/CloudTask.h"
#include "cloud/CloudText.h"
#include "cloud/CloudTransfer.h"
#include "model/Prompter.h"
#include "model/UserFiles.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QIcon>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>

namespace orvane {

namespace {

QString tr8(const char* text)
{
    return translateCloudTextUtf8(text);
}

// The presets whose pictures the service hosts; other codes get a button without one.
bool isKnownPresetCode(const QString& code)
{
    static const QStringList codes{QStringLiteral("spectrum"), QStringLiteral("orbit"),  QStringLiteral("ocean"),
                                   QStringLiteral("forest"),   QStringLiteral("sunset"), QStringLiteral("violet")};
    return codes.contains(code);
}

} // namespace

AvatarCropWidget::AvatarCropWidget(QWidget* parent) : QWidget(parent) {}

AvatarCropWidget::~AvatarCropWidget() = default;

// The checks go from cheap to costly: path, file size, picture header, full decode. Members are
// assigned only after the decode succeeded, which is what keeps the previous picture and crop on
// failure.
bool AvatarCropWidget::loadPicture(const QString& path, QString* error)
{
    // Always returns false, so a check can report and leave in one statement; `error` may be null.
    auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    // The image reader would wait on a kernel or device file; a missing one it tells itself.
    if (const std::optional<QString> refusal = userFileRefusal(path); refusal && QFileInfo::exists(path))
        return fail(*refusal);
    if (QFileInfo(path).size() > kAvatarFileLimit)
        return fail(tr8("头像超过 8 MiB。"));
    QImageReader reader(path);
    // The content decides, not the suffix: a PNG named "a.jpg" is read as a PNG.
    reader.setDecideFormatFromContent(true);
    // Applies the stored camera orientation on read. The size asked for below is the untransformed
    // one, but a quarter turn only swaps the edges, so the pixel count is the same.
    reader.setAutoTransform(true);
    const QByteArray format = reader.format();
    const QSize size = reader.size();
    const bool knownFormat = format == "jpeg" || format == "png" || format == "webp";
    // Judged from the header, before memory for the pixels is needed. The cast comes before the
    // multiplication because 60000 x 60000 is 3.6 billion, more than an int holds.
    if (!knownFormat || !size.isValid() || static_cast<qint64>(size.width()) * size.height() > kAvatarPixelLimit)
        return fail(tr8("请选择不超过 1600 万像素的 JPG、PNG 或 WebP。"));
    const QImage picture = reader.read();
    if (picture.isNull())
        return fail(reader.errorString());
    image_ = picture;
    // At zoom 1 a centred square always fits, so no clamping is needed: 4000 x 3000 gives centre
    // (2000, 1500) and a side of 3000.
    centreX_ = image_.width() * 0.5;
    centreY_ = image_.height() * 0.5;
    zoom_ = 1.0;
    update();
    return true;
}

QRectF AvatarCropWidget::cropRect() const
{
    if (image_.isNull())
        return QRectF(0, 0, 0, 0);
    // For 4000 x 3000 at zoom 2 the side is 3000 / 2 = 1500; centred on (2000, 1500) the square
    // starts at (1250, 750).
    const double side = std::min(image_.width(), image_.height()) / zoom_;
    return {centreX_ - side * 0.5, centreY_ - side * 0.5, side, side};
}

void AvatarCropWidget::clampCentre()
{
    if (image_.isNull())
        return;
    // The side never exceeds the shorter edge, so the lower bound never passes the upper one. For
    // 4000 x 3000 at zoom 2, half is 750: x is held to 750..3250 and y to 750..2250. At zoom 1, y
    // can only be 1500.
    const double half = cropRect().width() * 0.5;
    auto clamp = [half](double value, double extent) {
        if (value > extent - half)
            return extent - half;
        if (value < half)
            return half;
        return value;
    };
    centreX_ = clamp(centreX_, image_.width());
    centreY_ = clamp(centreY_, image_.height());
}

void AvatarCropWidget::setZoomPercent(int percent)
{
    zoom_ = std::clamp(percent, 100, 500) / 100.0;
    // Zooming out enlarges the square, so a centre near an edge must move inwards: x = 750 at zoom
    // 2 becomes 1500 at zoom 1 in a 4000 x 3000 picture.
    clampCentre();
    update();
}

void AvatarCropWidget::mousePressEvent(QMouseEvent* event)
{
    // Moves are measured from here; without it a new drag would jump by the distance from the end
    // of the last one.
    lastPos_ = event->position();
}

void AvatarCropWidget::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton) || image_.isNull())
        return;
    // Picture pixels per widget pixel, the same on both axes: the picture follows the pointer.
    const double scale = cropRect().width() / width();
    const QPointF position = event->position();
    // Subtracted, because a picture that moves right under a fixed frame means a square that moves
    // left in it. With a side of 1500 on 340 widget pixels, dragging 34 to the right lowers x by
    // 150.
    centreX_ -= (position.x() - lastPos_.x()) * scale;
    centreY_ -= (position.y() - lastPos_.y()) * scale;
    // Taken over even when the centre is then clamped, so reversing a drag at the edge acts at
    // once.
    lastPos_ = position;
    clampCentre();
    update();
}

void AvatarCropWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(QStringLiteral("#202630")));
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (image_.isNull()) {
        painter.setPen(QColor(QStringLiteral("#c3ccd6")));
        painter.drawText(rect(), Qt::AlignCenter, tr8("选择图片后，拖动和缩放裁剪"));
        return;
    }
    painter.drawImage(QRectF(rect()), image_, cropRect());
    painter.setPen(QPen(QColor(255, 255, 255, 140), 1));
    for (int i = 1; i <= 2; ++i) {
        const int x = i * width() / 3;
        const int y = i * height() / 3;
        painter.drawLine(x, 0, x, height());
        painter.drawLine(0, y, width(), y);
    }
    painter.setPen(QPen(QColor(QStringLiteral("#80bada")), 2));
    // Inset by one pixel so that the two-pixel pen is not cut off at the widget's border.
    painter.drawRect(rect().adjusted(1, 1, -1, -1));
}

CloudAvatarDialog::CloudAvatarDialog(std::shared_ptr<CloudClient> client, Prompter& prompter, QWidget* parent)
    : QDialog(parent), client_(std::move(client)), prompter_(prompter)
{
    setObjectName(QStringLiteral("CloudAvatarDialog"));
    setWindowTitle(tr8("头像 · 预置 / 自定义"));
    auto* root = new QVBoxLayout(this);

    contentArea_ = new QWidget(this);
    auto* content = new QVBoxLayout(contentArea_);
    content->setContentsMargins(0, 0, 0, 0);
    presetGrid_ = new QGridLayout;
    content->addLayout(presetGrid_);

    cropWidget_ = new AvatarCropWidget(contentArea_);
    cropWidget_->setObjectName(QStringLiteral("AvatarCropCanvas"));
    // Must stay square: the crop is stretched over the whole widget, and dragging uses the width's
    // scale for both axes.
    cropWidget_->setFixedSize(340, 340);
    cropWidget_->setCursor(Qt::OpenHandCursor);
    cropWidget_->setAccessibleName(tr8("拖动图片调整头像裁剪区域"));
    content->addWidget(cropWidget_, 0, Qt::AlignHCenter);

    zoomSlider_ = new QSlider(Qt::Horizontal, contentArea_);
    zoomSlider_->setObjectName(QStringLiteral("AvatarZoom"));
    zoomSlider_->setRange(100, 500);
    zoomSlider_->setValue(100);
    content->addWidget(zoomSlider_);

    auto* chooseButton = new QPushButton(tr8("选择 JPG / PNG / WebP"), contentArea_);
    chooseButton->setObjectName(QStringLiteral("AvatarChoose"));
    content->addWidget(chooseButton);

    saveButton_ = new QPushButton(tr8("保存裁剪后的头像"), contentArea_);
    saveButton_->setObjectName(QStringLiteral("AvatarSave"));
    saveButton_->setEnabled(false);
    content->addWidget(saveButton_);
    // The note and the close button stay outside the content area, so disabling it during a
    // request leaves them readable and enabled.
    root->addWidget(contentArea_);

    noteLabel_ = new QLabel(tr8("上传原图，裁剪坐标按原图像素计算。"), this);
    noteLabel_->setObjectName(QStringLiteral("AvatarNote"));
    // The note also shows error texts from the service and the image reader; markup in them must
    // appear literally.
    noteLabel_->setTextFormat(Qt::PlainText);
    noteLabel_->setWordWrap(true);
    root->addWidget(noteLabel_);

    auto* closeButton = new QPushButton(tr8("关闭"), this);
    closeButton->setObjectName(QStringLiteral("AvatarClose"));
    root->addWidget(closeButton);

    connect(zoomSlider_, &QSlider::valueChanged, this, [this](int value) { cropWidget_->setZoomPercent(value); });
    connect(chooseButton, &QPushButton::clicked, this, [this] { choosePicture(); });
    connect(saveButton_, &QPushButton::clicked, this, [this] { save(QString()); });
    connect(closeButton, &QPushButton::clicked, this, [this] { reject(); });

    // The work captures copies and not `this`, so it touches no dialog member while it runs.
    runRequest([client = client_, folder = tempDir_.path()] { return loadPresets(client, folder); },
               [this](const CloudResponse& response) { showPresets(response); });
}

CloudAvatarDialog::~CloudAvatarDialog() = default;

void CloudAvatarDialog::reject()
{
    if (busy_)
        return;
    QDialog::reject();
}

void CloudAvatarDialog::closeEvent(QCloseEvent* event)
{
    if (busy_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void CloudAvatarDialog::choosePicture()
{
    const QString path =
        prompter_.openFileName(this, tr8("选择头像"), QString(), tr8("头像 (*.jpg *.jpeg *.png *.webp)"));
    if (path.isEmpty())
        return;
    QString error;
    if (!cropWidget_->loadPicture(path, &error)) {
        noteLabel_->setText(error);
        return;
    }
    // Stored only after a successful load, because save() sends this path together with the
    // canvas's crop; the two must describe the same picture.
    picturePath_ = path;
    // loadPicture has already reset the zoom; this brings the slider back in line, and emits
    // nothing if it stood at 100.
    zoomSlider_->setValue(100);
    saveButton_->setEnabled(true);
    noteLabel_->setText(tr8("拖动调整位置，使用滑杆缩放，再保存。"));
}

CloudResponse CloudAvatarDialog::loadPresets(const std::shared_ptr<CloudClient>& client, const QString& folder)
{
    CloudResponse response = client->request("GET", QStringLiteral("/api/v1/me/avatar/"), {});
    if (!response.isSuccess())
        return response;
    QJsonArray presets = response.data.value(QLatin1String("presets")).toArray();
    for (qsizetype i = 0; i < presets.size(); ++i) {
        QJsonObject preset = presets.at(i).toObject();
        const QString code = preset.value(QLatin1String("code")).toString();
        // Only the known codes become file names and service paths.
        if (!isKnownPresetCode(code))
            continue;
        const QString file = QDir(folder).filePath(code + QStringLiteral(".svg"));
        const QString address = QStringLiteral("/static/core/avatars/") + code + QStringLiteral(".svg");
        // A picture that cannot be fetched is no failure of the whole: that preset merely lacks
        // "image_file" and gets a button without an icon.
        if (client->fetchImage(address, file, 0).isSuccess()) {
            preset.insert(QStringLiteral("image_file"), file);
            // The array hands out copies, so the changed object has to be written back, as does
            // the array below.
            presets[i] = preset;
        }
    }
    response.data.insert(QStringLiteral("presets"), presets);
    return response;
}

void CloudAvatarDialog::showPresets(const CloudResponse& response)
{
    const QJsonArray presets = response.data.value(QLatin1String("presets")).toArray();
    for (qsizetype n = 0; n < presets.size(); ++n) {
        const QJsonObject preset = presets.at(n).toObject();
        const QString code = preset.value(QLatin1String("code")).toString();
        auto* button = new QPushButton(translateCloudText(preset.value(QLatin1String("label")).toString()), contentArea_);
        button->setObjectName(QStringLiteral("AvatarPreset_") + code);
        const QString image = preset.value(QLatin1String("image_file")).toString();
        if (!image.isEmpty())
            button->setIcon(QIcon(image));
        button->setIconSize(QSize(40, 40));
        button->setMinimumHeight(54);
        // Three to a row: index 4 lands in row 1, column 1.
        presetGrid_->addWidget(button, static_cast<int>(n / 3), static_cast<int>(n % 3));
        connect(button, &QPushButton::clicked, this, [this, code] { save(code); });
    }
}

void CloudAvatarDialog::save(const QString& presetCode)
{
    // Path and crop are copied here, before the work starts, so it never reads the canvas. An
    // empty preset code stands for the user's own picture.
    runRequest([client = client_, path = picturePath_, crop = cropWidget_->cropRect(),
                presetCode] { return client->uploadAvatar(path, crop, presetCode); },
               [this](const CloudResponse&) { accept(); });
}

void CloudAvatarDialog::runRequest(Work work, Done done)
{
    // A second request is dropped, not queued.
    if (busy_)
        return;
    busy_ = true;
    contentArea_->setEnabled(false);
    runCloudTask(this, std::move(work),
                 [this, done = std::move(done)](const CloudResponse& response) { requestFinished(response, done); });
}

void CloudAvatarDialog::requestFinished(const CloudResponse& response, const Done& done)
{
    // Released before `done` runs, so that `done` finds a usable dialog and could start another
    // request. On failure `done` is skipped and the dialog stays open for another try.
    busy_ = false;
    contentArea_->setEnabled(true);
    if (!response.isSuccess()) {
        noteLabel_->setText(translateCloudText(response.error));
        return;
    }
    try {
        done(response);
    } catch (const std::exception& error) {
        noteLabel_->setText(QString::fromUtf8(error.what()));
    }
}

} // namespace orvane
