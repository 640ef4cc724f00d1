#pragma once

#include <QDialog>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>

#include <functional>
#include <memory>

class QGridLayout;
class QLabel;
class QPushButton;
class QSlider;

namespace orvane {

class CloudClient;
struct CloudResponse;
class Prompter;

// The square of a picture that becomes the avatar, chosen by dragging and zooming. The square is
// kept in picture pixels and never leaves the picture.
class AvatarCropWidget : public QWidget {
public:
    explicit AvatarCropWidget(QWidget* parent = nullptr);
    ~AvatarCropWidget() override;

    // Loads a JPG, PNG or WebP of at most 8 MiB and 16 million pixels; on failure `error` gets
    // the reason and the previous picture and crop stay.
    bool loadPicture(const QString& path, QString* error);
    // The crop square in picture pixels; empty without a picture.
    QRectF cropRect() const;
    // Moves the centre so that the square stays inside the picture.
    void clampCentre();
    // 100 to 500 (held to that range): the square's side is the shorter picture edge / zoom.
    void setZoomPercent(int percent);

    bool hasPicture() const { return !image_.isNull(); }
    QPointF centre() const { return {centreX_, centreY_}; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
    double centreX_ = 0;
    double centreY_ = 0;
    QPointF lastPos_;
    double zoom_ = 1.0;
};

// Changes the signed-in account's avatar: one of the service's presets, or a picture of one's own
// with a square crop. Ends accepted exactly when a save succeeded. One request at a time; while it
// runs the dialog cannot be closed.
class CloudAvatarDialog : public QDialog {
public:
    // The client is shared with the worker jobs, so a job still running when the dialog goes
    // keeps it alive. `prompter` chooses the picture and outlives the dialog.
    CloudAvatarDialog(std::shared_ptr<CloudClient> client, Prompter& prompter, QWidget* parent = nullptr);
    ~CloudAvatarDialog() override;

    bool isBusy() const { return busy_; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    using Work = std::function<CloudResponse()>;
    using Done = std::function<void(const CloudResponse&)>;

    void save(const QString& presetCode);
    void choosePicture();
    static CloudResponse loadPresets(const std::shared_ptr<CloudClient>& client, const QString& folder);
    void showPresets(const CloudResponse& response);
    void runRequest(Work work, Done done);
    void requestFinished(const CloudResponse& response, const Done& done);

    std::shared_ptr<CloudClient> client_;
    Prompter& prompter_;
    AvatarCropWidget* cropWidget_ = nullptr;
    QLabel* noteLabel_ = nullptr;
    QWidget* contentArea_ = nullptr;
    QGridLayout* presetGrid_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QSlider* zoomSlider_ = nullptr;
    QString picturePath_;
    QTemporaryDir tempDir_;
    bool busy_ = false;
};

} // namespace orvane
