#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include "front/OpenFiles.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::server {

// What a request's Range header (RFC 9110) asks of a representation of `size` bytes.
struct RangeChoice {
    enum class Kind {
        Whole,        // no range, one that does not parse, several, or an If-Range that no longer holds
        Part,         // bytes [first, first + length)
        Unsatisfiable // 416: nothing of the representation lies in the range
    };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// `ifRange` is the If-Range header (empty when absent); only a strong entity tag equal to `etag`
// (the reply's, quoted) keeps the range: a date never does, as the answers carry no
// Last-Modified.
RangeChoice chooseRange(std::string_view range, std::string_view ifRange, std::string_view etag, std::uint64_t size);

// "bytes FIRST-LAST/SIZE", or "bytes */SIZE" for an unsatisfiable range.
std::string contentRange(const RangeChoice& choice, std::uint64_t size);

// A body of `length` bytes of an open file from `offset` on: a whole file, or the part a range asks for.
struct FileSliceBody {
    struct value_type {
        std::shared_ptr<const OpenFile> file;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };

    static std::uint64_t size(const value_type& body) { return body.length; }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(boost::beast::http::header<isRequest, Fields>&, value_type& body)
            : body_(body), remain_(body.length), position_(body.offset)
        {
        }

        // Read at their offsets: a reply sent by sendfile never moves the file's position.
        void init(boost::beast::error_code& error) { error = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& error);

    private:
        value_type& body_;
        std::uint64_t remain_;
        std::uint64_t position_;
        char buffer_[16 << 10];
    };
};

} // namespace orvane::server
