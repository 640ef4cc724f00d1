#include "front/MultipartReader.h"

#include "store/FileStore.h"

#include <algorithm>

namespace orvane::server {

std::optional<std::string> headerParameter(std::string_view header, std::string_view name)
{
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t semicolon = at;
        bool quoted = false;
        for (; semicolon < header.size(); ++semicolon) {
            if (header[semicolon] == '"' && (semicolon == 0 || header[semicolon - 1] != '\\'))
                quoted = !quoted;
            else if (header[semicolon] == ';' && !quoted)
                break;
        }
        const std::string_view item = trimBlanks(header.substr(at, semicolon - at));
        at = semicolon + 1;
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos)
            continue;
        if (lowerAscii(trimBlanks(item.substr(0, equals))) != lowerAscii(name))
            continue;
        std::string_view value = trimBlanks(item.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
            std::string unescaped;
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size())
                    ++i;
                unescaped.push_back(value[i]);
            }
            return unescaped;
        }
        return std::string(value);
    }
    return std::nullopt;
}

MultipartReader::MultipartReader(std::string_view contentType, FileStore& files)
    : MultipartReader(contentType, files, Limits{})
{
}

MultipartReader::MultipartReader(std::string_view contentType, FileStore& files, Limits limits)
    : files_(files), limits_(limits)
{
    const std::string type = lowerAscii(trimBlanks(contentType.substr(0, contentType.find(';'))));
    const std::optional<std::string> boundary = headerParameter(contentType, "boundary");
    if (type != "multipart/form-data" || !boundary || boundary->empty() || boundary->size() > 200) {
        fail("the body is not multipart/form-data with a boundary");
        return;
    }
    boundary_ = "\r\n--" + *boundary;
    // The first boundary has no line break before it; one is put in front so every boundary
    // looks the same.
    pending_ = "\r\n";
}

MultipartReader::~MultipartReader() = default;

bool MultipartReader::fail(std::string text)
{
    if (error_.empty())
        error_ = std::move(text);
    state_ = State::Done;
    return false;
}

bool MultipartReader::feed(std::string_view bytes)
{
    if (!error_.empty())
        return false;
    pending_.append(bytes);
    for (;;) {
        switch (state_) {
        case State::Preamble: {
            const std::size_t at = pending_.find(boundary_);
            if (at == std::string::npos) {
                // Keep only what may be the start of a boundary.
                if (pending_.size() > boundary_.size())
                    pending_.erase(0, pending_.size() - boundary_.size());
                return true;
            }
            const std::size_t after = at + boundary_.size();
            if (pending_.size() < after + 2)
                return true;
            if (pending_.compare(after, 2, "--") == 0) {
                state_ = State::Done;
                return true;
            }
            if (pending_.compare(after, 2, "\r\n") != 0)
                return fail("a boundary is not followed by a line break");
            pending_.erase(0, after + 2);
            state_ = State::Headers;
            break;
        }
        case State::Headers: {
            const std::size_t end = pending_.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (pending_.size() > limits_.partHeaderBytes)
                    return fail("the headers of a part are too long");
                return true;
            }
            if (end > limits_.partHeaderBytes)
                return fail("the headers of a part are too long");
            if (!startPart(std::string_view(pending_).substr(0, end)))
                return false;
            pending_.erase(0, end + 4);
            state_ = State::Body;
            break;
        }
        case State::Body: {
            const std::size_t at = pending_.find(boundary_);
            if (at == std::string::npos) {
                // Everything but a possible beginning of the boundary is part of the body.
                if (pending_.size() > boundary_.size()) {
                    const std::size_t safe = pending_.size() - boundary_.size();
                    if (!emit(std::string_view(pending_).substr(0, safe)))
                        return false;
                    pending_.erase(0, safe);
                }
                return true;
            }
            if (!emit(std::string_view(pending_).substr(0, at)))
                return false;
            pending_.erase(0, at);
            state_ = State::Preamble;
            break;
        }
        case State::Done:
            pending_.clear();
            return error_.empty();
        }
    }
}

bool MultipartReader::startPart(std::string_view headers)
{
    if (parts_.size() >= limits_.parts)
        return fail("too many parts");
    FormPart part;
    std::size_t at = 0;
    while (at <= headers.size()) {
        std::size_t end = headers.find("\r\n", at);
        if (end == std::string_view::npos)
            end = headers.size();
        const std::string_view line = headers.substr(at, end - at);
        at = end + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string name = lowerAscii(trimBlanks(line.substr(0, colon)));
        const std::string_view value = trimBlanks(line.substr(colon + 1));
        if (name == "content-disposition") {
            if (lowerAscii(trimBlanks(value.substr(0, value.find(';')))) != "form-data")
                return fail("a part is not form-data");
            part.name = headerParameter(value, "name").value_or("");
            part.fileName = headerParameter(value, "filename");
        } else if (name == "content-type") {
            part.contentType = std::string(value);
        }
    }
    if (part.name.empty())
        return fail("a part has no name");
    if (part.fileName)
        part.file = files_.create();
    parts_.push_back(std::move(part));
    return true;
}

bool MultipartReader::emit(std::string_view bytes)
{
    if (bytes.empty())
        return true;
    FormPart& part = parts_.back();
    if (part.file) {
        part.file->write(bytes.data(), bytes.size());
        return true;
    }
    if (part.value.size() + bytes.size() > limits_.fieldBytes)
        return fail("a field is too long");
    part.value.append(bytes);
    return true;
}

bool MultipartReader::complete()
{
    if (!error_.empty())
        return false;
    if (state_ != State::Done)
        return fail("the body ended before its closing boundary");
    return true;
}

bool MultipartReader::finish()
{
    if (!complete())
        return false;
    for (FormPart& part : parts_) {
        if (part.file)
            part.file->finish();
    }
    return true;
}

} // namespace orvane::server
