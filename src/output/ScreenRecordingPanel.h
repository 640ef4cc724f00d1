#pragma once

#include "sound/SoundDevice.h"

#include <QMetaObject>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace orvane {

class RecordingRegionIndicator;
class ScreenRecordingService;

// The strip of controls that records a region of a screen with its sound: screen, region,
// frame rate, system sound, microphone, sample rate and folder, start and stop. It refuses a
// region that would film the animation preview ("AnimationCanvas" in its window), keeps the
// on-screen frame around the region, and shows every refusal and result in its hint line. A close
// of its window while it records is held back until the recording is saved.
//
// The microphone list names the server's inputs; its current entry follows the server's default
// input live until the user picks an input of their own in it. That input, or the default last
// followed while the server offers none, stays chosen with the tick while it is away (the list and
// a note say so, and a start with it is refused) and is used again once it is back.
class ScreenRecordingPanel : public QWidget {
    Q_OBJECT

public:
    // Asks for a folder: parent, caption, start folder; empty when cancelled. The folder button
    // asks through the one its maker hands in (the program's prompter); without one it does nothing.
    using FolderChooser = std::function<QString(QWidget*, const QString&, const QString&)>;

    explicit ScreenRecordingPanel(QWidget* parent = nullptr);
    ~ScreenRecordingPanel() override;

    void setFolderChooser(FolderChooser chooser) { folderChooser_ = std::move(chooser); }

    ScreenRecordingService& service() const { return *service_; }
    QRect region() const { return region_; }
    QScreen* regionScreen() const { return regionScreen_; }

    void refreshMicrophones();
    void chooseRegion();
    void requestStart();

Q_SIGNALS:
    void previewReady(const QImage& image);
    void saved(const QString& path);
    void recordingChanged(bool active);
    void closeRequested();
    // Right after saved: the window's close that the recording held back may go on now. A
    // recording that fails instead drops the close, and its failure stays in view.
    void windowCloseResumed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void buildLayout();
    void startRecording();
    void applyRecordingState(int state);
    void updateAudioControls();
    void microphoneChosen(int index);
    // What a recording started now would capture; null when the chosen input is away.
    SoundDevice microphoneToRecord() const;
    // The user ticked a microphone that is away: the hint says so; true when refused.
    bool refuseAwayMicrophone();
    void updateIndicator();
    void showProgress(qint64 durationMs, qint64 skippedFrames);
    void showHint(const QString& text);
    // A refusal that a newly framed region answers.
    void showRegionHint(const QString& text);
    void resetRegion(const QString& label);
    void cutScreenConnections();
    void regionScreenChanged();
    bool overlapsCanvas() const;
    bool isIdle() const;
    void chooseOutputFolder();
    // Says why recordings cannot go to `folder` and returns true; else takes back what it said
    // about an earlier folder.
    bool refuseOutputFolder(const QString& folder);
    // The folder field's text, trimmed and cleaned; empty when it holds none.
    QString typedOutputFolder() const;

    ScreenRecordingService* service_ = nullptr;
    QComboBox* screenCombo_ = nullptr;
    QComboBox* microphoneCombo_ = nullptr;
    QComboBox* frameRateCombo_ = nullptr;
    QComboBox* sampleRateCombo_ = nullptr;
    QCheckBox* systemAudioBox_ = nullptr;
    QCheckBox* microphoneBox_ = nullptr;
    QLabel* regionLabel_ = nullptr;
    QLabel* hintLabel_ = nullptr;
    QLabel* microphoneNote_ = nullptr; // shown while the ticked microphone is away
    QPushButton* chooseRegionButton_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QPushButton* outputButton_ = nullptr;
    QLineEdit* outputEdit_ = nullptr;
    QRect region_;
    QPointer<QScreen> regionScreen_;
    RecordingRegionIndicator* indicator_ = nullptr;
    QMetaObject::Connection screenGeometryConnection_;
    QMetaObject::Connection screenDestroyedConnection_;
    QPointer<QWidget> filteredWindow_;
    FolderChooser folderChooser_;
    // The input the user picked, by its server name; empty while the list follows the server's
    // default. Its description names it while it is away.
    QByteArray chosenMicrophone_;
    QString chosenMicrophoneName_;
    // The server's default input as last listed, which the list follows until the user picks one.
    QByteArray followedMicrophone_;
    QString followedMicrophoneName_;
    int listedMicrophones_ = 0; // inputs the server lists now
    bool regionHintShown_ = false;
    bool microphoneHintShown_ = false;
    bool folderHintShown_ = false; // a refused folder, which a good one answers
    bool closeWhenSaved_ = false;
};

} // namespace orvane
