/*
 * Builds the shared progress emitter and maps the save and upload stages to the Chinese status
 * texts shown for them.
 */
#include "storage/SaveProgress.h"

namespace orvane {

std::shared_ptr<SaveProgressEmitter> SaveProgressEmitter::create()
{
    // The constructor is private, so std::make_shared cannot reach it; deleteLater leaves the
    // deletion to the event loop of the emitter's own thread.
    return std::shared_ptr<SaveProgressEmitter>(new SaveProgressEmitter(),
                                                [](SaveProgressEmitter* emitter) { emitter->deleteLater(); });
}

QString projectSaveStageText(ProjectSaveStage stage)
{
    switch (stage) {
    case ProjectSaveStage::Organizing: return QStringLiteral("正在整理工程…");
    case ProjectSaveStage::Writing: return QStringLiteral("正在写入文件");
    // Both stages share one text, so the message stays the same through the final step.
    case ProjectSaveStage::Confirming:
    case ProjectSaveStage::Done: return QStringLiteral("正在确认文件保存…");
    }
    return {};
}

QString uploadStageText(CloudUploadStage stage)
{
    switch (stage) {
    case CloudUploadStage::CheckingAccount: return QStringLiteral("正在核对云端账号…");
    case CloudUploadStage::Hashing: return QStringLiteral("正在校验上传文件");
    case CloudUploadStage::Uploading: return QStringLiteral("正在上传到云端");
    case CloudUploadStage::AwaitingServer: return QStringLiteral("上传已发送，正在等待服务器确认…");
    }
    return {};
}

} // namespace orvane
