#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orvane {

// The two layouts of QJsonDocument::toJson.
enum class JsonFormat { Compact, Indented };

// Writes JSON text straight into a byte buffer, byte for byte as QJsonDocument::toJson writes the
// same values, so that large project forms need no QJsonObject tree on the way to text. The
// writer does not sort: callers write each object's keys in the order a QJsonObject keeps them
// (ascending UTF-16 code units), and nothing checks that a key is written once.
class JsonWriter {
public:
    explicit JsonWriter(JsonFormat format = JsonFormat::Compact, std::size_t expectedBytes = 0);

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // A member name: ASCII that JSON leaves unescaped, as every key of the project forms is.
    void key(std::string_view name);

    void null();
    void boolean(bool value);
    // What a QJsonValue holding a qint64 writes.
    void integer(std::int64_t value);
    // What a QJsonValue holding a double writes: null for NaN and the infinities, a whole number
    // of magnitude up to 2^53 as an integer, anything else in Qt's shortest "g" form.
    void number(double value);
    // UTF-8 text as QString::fromUtf8 reads it: malformed sequences and a leading byte order mark
    // are written as Qt turns them, all else byte for byte with JSON's escapes.
    void string(std::string_view utf8);
    void string(const QString& text);
    // A 64-bit value as decimal text inside a string (how identities travel).
    void decimalString(std::uint64_t value);
    // Bytes as standard base64 with padding inside a string, as QByteArray::toBase64 gives.
    void base64String(const void* bytes, std::size_t size);
    // A value that is already compact JSON text, copied as it is; Compact format only.
    void rawValue(QByteArrayView json);

    // The text written so far; the writer is empty afterwards. Once the top-level value is closed
    // this is the complete document, with the final line feed of the Indented form.
    QByteArray take();

private:
    // Room for `bytes` more; the caller writes there and passes its end to commit().
    char* reserve(std::size_t bytes)
    {
        if (capacity_ - size_ < bytes)
            grow(bytes);
        return data_ + size_;
    }
    void grow(std::size_t bytes);
    void commit(const char* end) { size_ = static_cast<std::size_t>(end - data_); }
    void append(std::string_view text);
    void separator();
    void beforeValue()
    {
        if (afterKey_)
            afterKey_ = false;
        else if (!hasMembers_.empty())
            separator();
    }
    void open(char bracket);
    void close(char bracket);
    void stringFallback(std::string_view utf8, std::size_t start);

    QByteArray buffer_;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::vector<std::uint8_t> hasMembers_; // one entry per open object or array
    bool afterKey_ = false;
    bool indented_ = false;
};

} // namespace orvane
