#pragma once

namespace orvane {

// Progress stage of a cloud upload, reported with (done, total).
enum class CloudUploadStage : int {
    CheckingAccount = 0, // (0, 0) before the account check
    Hashing = 1,         // bytes read and hashed of the file size
    Uploading = 2,       // (0, 0) just before the POST, then bytes sent of bytes to send
    AwaitingServer = 3,  // (0, 0) once every byte is sent
};

} // namespace orvane
