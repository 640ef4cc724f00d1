#pragma once

#include "cloud/CloudResponse.h"
#include "cloud/workspace/PreviewDocumentReader.h"

#include <QByteArray>
#include <QDialog>
#include <QJsonArray>
#include <QPixmap>
#include <QString>

#include <memory>
#include <vector>

class QComboBox;
class QLabel;
class QPainter;
class QPushButton;
class QSlider;
class QTimer;
template <typename T>
class QFutureWatcher;

namespace orvane {

class CloudClient;

// The suffix of a downloaded preview file by its version's kind: "json" for a project, "mp4" for
// a video, else "png".
QString previewFileSuffix(const QString& kind);

// The modal player of a downloaded preview: a project preview document (lamps and animation
// patterns, frames inline or fetched page by page from the service) or an image.
class CloudPreviewDialog : public QDialog {
    Q_OBJECT

public:
    // Draws the lamps or the picture of its dialog.
    class Canvas : public QWidget {
    public:
        explicit Canvas(CloudPreviewDialog* dialog);

    protected:
        void paintEvent(QPaintEvent* event) override;

    private:
        CloudPreviewDialog* dialog_;
    };

    explicit CloudPreviewDialog(QWidget* parent = nullptr);
    // Waits for a running page request.
    ~CloudPreviewDialog() override;

    // Needed for paged previews; set before loading.
    std::shared_ptr<CloudClient> client;

    // On failure the message goes to `error` and the dialog keeps what it showed.
    bool loadProjectPreview(const QString& path, QString* error = nullptr);
    bool loadImagePreview(const QString& path, QString* error = nullptr);

    void selectPattern(int index);
    void showFrame(int frame);
    void togglePlayback();
    void paintCanvas(QPainter& painter, const QRect& rect);

private:
    friend class CloudPreviewTestAccess;

    void requestPage(int frame);
    void applyFramePage();
    void advanceFrame();
    void stopPlaying();
    // The info line of a pattern or page that cannot be shown; play stays off.
    void refusePattern(const char* text);

    QComboBox* patternBox_ = nullptr;
    QPushButton* playButton_ = nullptr;
    QLabel* infoLabel_ = nullptr;
    QSlider* positionSlider_ = nullptr;
    Canvas* canvas_ = nullptr;
    QTimer* frameTimer_ = nullptr;
    QFutureWatcher<CloudResponse>* pageWatcher_ = nullptr;

    std::vector<PreviewLamp> lamps_;
    QJsonArray patterns_;
    QJsonArray sharedSlotIds_;
    QJsonArray frames_;
    QJsonArray durations_;
    QByteArray frameBytes_;
    qint32 currentFrame_ = 0;
    qint32 slotCount_ = 0;
    double fps_ = 30.0;
    double minX_ = 0.0;
    double minY_ = 0.0;
    double maxX_ = 0.0;
    double maxY_ = 0.0;
    bool imageMode_ = false;
    QPixmap picture_;
    QString framesUrl_;
    QString versionId_;
    qint32 frameCount_ = 0;
    qint32 pageStart_ = -1;
    qint32 framesPerPage_ = 0;
    qint32 requestedFrame_ = 0;
    qint32 pendingPattern_ = -1;
    bool paged_ = false;
    bool playing_ = false;
    bool pageRequestRunning_ = false;
    // The shown pattern passed its checks; a pattern that failed them requests no page.
    bool patternReady_ = false;
};

} // namespace orvane
