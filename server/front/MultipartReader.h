#pragma once

#include "contract/Api.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::server {

class FileStore;

// Reads a multipart/form-data body as it arrives, piece by piece: fields into memory (within
// limits), file parts straight into temporary files of the store, so an upload of any size
// costs a fixed amount of memory.
class MultipartReader {
public:
    struct Limits {
        std::size_t parts = 32;
        std::size_t fieldBytes = 1 << 20;
        std::size_t partHeaderBytes = 8 << 10;
    };

    // `contentType` is the request's header; error() says why when it carries no boundary.
    MultipartReader(std::string_view contentType, FileStore& files, Limits limits);
    MultipartReader(std::string_view contentType, FileStore& files);
    ~MultipartReader();

    // Feeds the next bytes of the body; false once the body is malformed (error() says how).
    bool feed(std::string_view bytes);
    // After the last bytes: whether the closing boundary came. Files are written, not yet synced
    // (a sync may wait for the disk: the caller does it off its I/O thread).
    bool complete();
    // complete(), then the files are synced and final.
    bool finish();

    const std::string& error() const { return error_; }
    std::vector<FormPart> takeParts() { return std::move(parts_); }

private:
    enum class State { Preamble, Headers, Body, Done };
    bool fail(std::string text);
    bool startPart(std::string_view headers);
    bool emit(std::string_view bytes);

    FileStore& files_;
    Limits limits_;
    std::string boundary_; // "\r\n--" + boundary
    std::string pending_;
    State state_ = State::Preamble;
    std::vector<FormPart> parts_;
    std::string error_;
};

// The value of a parameter of a header ("boundary" of a Content-Type, "name" of a
// Content-Disposition), unquoted; nothing when absent.
std::optional<std::string> headerParameter(std::string_view header, std::string_view name);

} // namespace orvane::server
