#pragma once

#include "cloud/CloudResponse.h"
#include "storage/BusyDialog.h"

#include <QDialog>
#include <QString>

#include <cstdint>
#include <memory>

class QCloseEvent;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QWidget;

namespace orvane {

class CloudClient;
class ProjectSession;

enum class ProjectSaveDestination { Local = 0, Cloud = 1 };

// The .vdx file name of a cloud project named `name`: characters a file name cannot hold become
// "_", at most 100 UTF-16 units, a trailing ".vdx" is not doubled, and "Orvane" stands in for an
// empty, "." or ".." name.
QString cloudProjectFileName(const QString& name);

// Where to save when signed in to the cloud: the local disk, which the dialog only selects (the
// caller then saves), or the cloud, which the dialog carries out itself by writing a snapshot to a
// temporary .vdx file and uploading it as a new cloud project or a new version of the one this
// project was saved to before. A cloud save of an unchanged project links it to the cloud asset
// and clears its modified flag. While a cloud save runs it stays open: the save cannot be stopped.
class ProjectSaveDialog : public BusyDialog {
    Q_OBJECT

public:
    ProjectSaveDialog(ProjectSession* session, std::shared_ptr<CloudClient> client, double fps, bool saveAs,
                      QWidget* parent = nullptr);

    // What an accepted dialog chose; `Cloud` means the project was uploaded and linked already.
    ProjectSaveDestination destination() const { return destination_; }

private:
    bool signedIn() const;
    bool mayUpload() const;
    void loadCloudBoards();
    void boardsArrived(const CloudResponse& response, qint64 accountId, quint64 epoch);
    void submit();
    void cloudSaveEnded(const CloudResponse& response, std::uint64_t revision, const QString& name);
    void updateState();
    void showMessage(const QString& chinese);

    ProjectSession* session_ = nullptr;
    std::shared_ptr<CloudClient> client_;
    QString accountKey_;
    QString targetAssetId_;
    double fps_ = 0.0;
    ProjectSaveDestination destination_ = ProjectSaveDestination::Local;
    QRadioButton* localButton_ = nullptr;
    QRadioButton* cloudButton_ = nullptr;
    QWidget* cloudForm_ = nullptr;
    QLineEdit* nameEdit_ = nullptr;
    QComboBox* boardBox_ = nullptr;
    QString boardMessage_;
    bool boardsLoaded_ = false;
    bool boardsLoading_ = false;
    QLabel* messageLabel_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

} // namespace orvane
