#pragma once

#include "model/ProjectDocument.h"
#include "output/VideoExporter.h"

#include <QDialog>
#include <QString>

#include <memory>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QTimer;

namespace orvane {

class Prompter;
class VideoPreviewRenderer;

inline constexpr const char* kProgramLogoResource = ":/orvane/OrvaneLogoWhite.png";

// A line edit with a "浏览…" button that opens a save or an open file dialog.
QWidget* makeFilePathRow(QWidget* parent, QLineEdit* edit, const QString& caption, const QString& filter, bool save,
                         Prompter& prompter);

// Whether a picked logo file may be used: at most 16 MiB and 16,000,000 pixels, and decodable.
bool isUsableCustomLogo(const QString& path);

// The logo controls of both export dialogs: the switch, the logo row (source, picker, restore) and
// the width, opacity and corner fields, in Chinese or English.
struct VideoLogoControls {
    VideoLogoControls(QWidget* parent, bool english);

    // The program's logo again.
    void restoreProgramLogo();
    void useCustomLogo(const QString& path);
    // The four logo options when the switch is on; otherwise `options` keeps its defaults.
    void fill(VideoExportOptions& options) const;

    bool english;
    QCheckBox* enabled;
    QWidget* row;
    QLineEdit* source;
    QPushButton* picker;
    QPushButton* restore;
    QDoubleSpinBox* width;
    QDoubleSpinBox* opacity;
    QComboBox* corner;
    QString customLogo; // empty while the program's logo is chosen
};

// Turns one effect of a project into an MP4 preview video. Works on its own copy of the project,
// taken when it opens, so later changes of the session's project reach neither the preview nor a
// running export.
class VideoExportDialog : public QDialog {
    Q_OBJECT

public:
    // `prompter` shows the boxes and file choices and must outlive the dialog.
    VideoExportDialog(const ProjectDocument& document, int effectIndex, Prompter& prompter,
                      QWidget* parent = nullptr);
    ~VideoExportDialog() override;

    VideoExportOptions readVideoExportOptions() const;
    void pickCustomVideoLogo();
    void startVideoExport();
    void renderPreview();
    // Whether a video was saved while the dialog was open.
    bool exported() const { return exported_; }

private:
    void refreshFrameRange();
    void restartPreview();

    ProjectDocument document_;
    Prompter& prompter_;
    QComboBox* effect_ = nullptr;
    QLineEdit* path_ = nullptr;
    QComboBox* resolution_ = nullptr;
    QDoubleSpinBox* fps_ = nullptr;
    QCheckBox* highQuality_ = nullptr;
    QCheckBox* baseImages_ = nullptr;
    QCheckBox* musicEnabled_ = nullptr;
    QLineEdit* musicPath_ = nullptr;
    QCheckBox* loopMusic_ = nullptr;
    QDoubleSpinBox* musicVolume_ = nullptr;
    QDoubleSpinBox* musicDelay_ = nullptr;
    std::unique_ptr<VideoLogoControls> logo_;
    QLabel* logoStatus_ = nullptr;
    QLabel* preview_ = nullptr;
    QSlider* frame_ = nullptr;
    QPushButton* start_ = nullptr;
    QTimer* previewTimer_ = nullptr;
    std::unique_ptr<VideoPreviewRenderer> previewRenderer_;
    bool exported_ = false;
};

// Probes the encoder, then shows the dialog modally; true when a video was saved.
bool showVideoExportDialog(QWidget* parent, const ProjectDocument& document, int effectIndex,
                           Prompter& prompter);

} // namespace orvane
