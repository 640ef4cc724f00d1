#pragma once

#include "storage/CloudUploadStage.h"
#include "storage/ProjectFile.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

namespace orvane {

// Carries save and upload progress from a worker thread to the GUI thread (queued connections).
class SaveProgressEmitter : public QObject {
    Q_OBJECT

public:
    // Made on the GUI thread; whichever thread drops the last reference, the GUI thread deletes it.
    static std::shared_ptr<SaveProgressEmitter> create();

Q_SIGNALS:
    void projectProgress(orvane::ProjectSaveStage stage, qint64 done, qint64 total);
    void uploadProgress(orvane::CloudUploadStage stage, qint64 done, qint64 total);

private:
    SaveProgressEmitter() = default;
};

QString projectSaveStageText(ProjectSaveStage stage);
QString uploadStageText(CloudUploadStage stage);

} // namespace orvane
