#pragma once

namespace orvane {

// Progress stage of a cloud upload.
enum class CloudUploadStage : int {
    CheckingAccount = 0,
    VerifyingFile = 1,
    Uploading = 2,
    AwaitingConfirmation = 3,
};

} // namespace orvane
