/*
 * Reads a JSON document with a "lamps" array in one pass over the bytes. Lamps are parsed straight
 * into PreviewLamp records, while the other members are checked, copied as raw text and given to
 * Qt's JSON reader to become the document's root. The parsing methods share one cursor and one
 * depth counter, and each leaves the cursor just behind what it read. Malformed JSON makes the
 * read return false and may leave lamps already gathered, whereas a well-formed but unusable lamp
 * only sets lampError and the read still returns true. Callers therefore have to look at both, and
 * at lampCount for the limit.
 */
#include "cloud/workspace/PreviewDocumentReader.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <charconv>
#include <cmath>
#include <limits>

namespace orvane {

namespace {

// As deep as Qt's own reader nests.
constexpr int kNestingLimit = 1024;

// Anything but a text, an object, an array or a literal is read as a number.
bool isNumberStart(char c)
{
    // Stray characters such as "}" count as a number too; readNumber() then finds no digits and
    // fails, which is how a missing value is noticed.
    return c != '"' && c != '{' && c != '[' && c != 't' && c != 'f' && c != 'n';
}

class Reader {
public:
    Reader(const QByteArray& bytes, qsizetype lampLimit, PreviewDocument& document)
        : p_(bytes.constData()), end_(bytes.constData() + bytes.size()), lampLimit_(lampLimit), doc_(document)
    {
    }

    bool read()
    {
        // Collects the source text without its lamps: {"a":1,"lamps":[],"b":2} becomes
        // {"a":1,"b":2}, so Qt's reader never builds values for the lamps.
        QByteArray rest("{");
        space();
        if (!take('{'))
            return false;
        // The root object is level 1, which leaves 1023 levels for what it contains.
        ++depth_;
        space();
        if (!take('}')) {
            // Tracks members written to rest, not members read, so a leading "lamps" leaves no
            // comma behind.
            bool first = true;
            for (;;) {
                space();
                const char* keyStart = p_;
                QString key;
                if (!readString(key))
                    return false;
                const char* keyEnd = p_;
                space();
                if (!take(':'))
                    return false;
                space();
                // The decoded key is compared, so a spelling with escapes matches too. A repeated
                // "lamps" is read again from scratch, and the last one counts.
                if (key == QLatin1String("lamps")) {
                    if (!readLamps())
                        return false;
                } else {
                    const char* valueStart = p_;
                    if (!skipValue())
                        return false;
                    if (!first)
                        rest += ',';
                    rest.append(keyStart, keyEnd - keyStart).append(':').append(valueStart, p_ - valueStart);
                    first = false;
                }
                space();
                if (take('}'))
                    break;
                if (!take(','))
                    return false;
            }
        }
        space();
        // Only white space may follow the closing brace.
        if (p_ != end_)
            return false;
        rest += '}';
        QJsonParseError error;
        const QJsonDocument members = QJsonDocument::fromJson(rest, &error);
        if (error.error != QJsonParseError::NoError || !members.isObject())
            return false;
        doc_.root = members.object();
        return true;
    }

private:
    void space()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }

    bool take(char c)
    {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    // A string token; plain ASCII without escapes is taken directly, anything else through Qt's
    // reader, which also checks escapes and UTF-8.
    bool readString(QString& out)
    {
        if (!take('"'))
            return false;
        const char* start = p_;
        bool plain = true;
        while (p_ < end_ && *p_ != '"') {
            const auto c = static_cast<unsigned char>(*p_);
            // Steps over the escaped character as well, so the quote in \" does not end the token.
            // Whether the escape is valid is left to Qt's reader below.
            if (c == '\\') {
                plain = false;
                ++p_;
                if (p_ == end_)
                    return false;
            } else if (c >= 0x80 || c < 0x20) {
                plain = false;
            }
            ++p_;
        }
        if (p_ == end_)
            return false;
        const char* stop = p_;
        ++p_;
        if (plain) {
            out = QString::fromLatin1(start, stop - start);
            return true;
        }
        // Wrapped in an array because the token alone is not an object or array document; the text
        // is then its entry 0.
        QByteArray token("[\"");
        token.append(start, stop - start).append("\"]");
        QJsonParseError error;
        const QJsonDocument decoded = QJsonDocument::fromJson(token, &error);
        if (error.error != QJsonParseError::NoError)
            return false;
        out = decoded.array().at(0).toString();
        return true;
    }

    // Scanned the way Qt's reader scans a number (it also takes "1." and ".5"), then converted
    // whole.
    bool readNumber(double& value)
    {
        const char* start = p_;
        const auto digits = [this] {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        };
        take('-');
        // After a leading zero no digit is taken: "012" is read as 0, and the caller then fails on
        // the "1" where it expects a comma or bracket.
        if (!take('0'))
            digits();
        if (take('.'))
            digits();
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (!take('-'))
                take('+');
            digits();
        }
        // A number cannot be the last thing in the document, as the root's brace must follow.
        if (p_ == end_)
            return false;
        // Qt's reader refuses a number outside the range of a double, and so does this one.
        const auto [stop, error] = std::from_chars(start, p_, value);
        // The conversion must use up all that was scanned. For "1e" it stops before the "e", so
        // the text is refused.
        if (error != std::errc() || stop != p_)
            return false;
        return true;
    }

    // A mismatch leaves the cursor inside the word, which does no harm because every failure here
    // ends the whole read.
    bool literal(const char* word)
    {
        for (; *word; ++word) {
            if (!take(*word))
                return false;
        }
        return true;
    }

    // Checks one value of any kind and steps over it.
    bool skipValue()
    {
        if (p_ == end_)
            return false;
        switch (*p_) {
        case '"': {
            QString ignored;
            return readString(ignored);
        }
        case '{':
        case '[': {
            const char close = *p_ == '{' ? '}' : ']';
            const bool object = close == '}';
            ++p_;
            // The recursion is bounded by this count, so deeply nested input ends in a failed read
            // and not in an exhausted stack. Failure paths need not restore depth_, since reading
            // stops there.
            if (++depth_ > kNestingLimit)
                return false;
            space();
            // An empty container is accepted only here. After a comma another entry is required,
            // so "[1,]" fails.
            if (!take(close)) {
                for (;;) {
                    space();
                    if (object) {
                        QString ignored;
                        if (!readString(ignored))
                            return false;
                        space();
                        if (!take(':'))
                            return false;
                        space();
                    }
                    if (!skipValue())
                        return false;
                    space();
                    if (take(close))
                        break;
                    if (!take(','))
                        return false;
                }
            }
            --depth_;
            return true;
        }
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default: {
            double ignored = 0;
            return readNumber(ignored);
        }
        }
    }

    // "lamps": an array read lamp by lamp; any other value leaves no lamps.
    bool readLamps()
    {
        doc_.lamps.clear();
        doc_.lampCount = 0;
        doc_.lampError = nullptr;
        // Inverted bounds let the first accepted lamp set all four. With no accepted lamp they
        // stay infinite, so they mean nothing until a lamp has been stored.
        doc_.minX = doc_.minY = std::numeric_limits<double>::infinity();
        doc_.maxX = doc_.maxY = -std::numeric_limits<double>::infinity();
        if (p_ == end_ || *p_ != '[')
            return skipValue();
        ++p_;
        if (++depth_ > kNestingLimit)
            return false;
        space();
        if (!take(']')) {
            for (;;) {
                space();
                if (!readLamp())
                    return false;
                // Raised after the call, so inside readLamp() it is the current entry's index.
                // Entries that were refused count as well.
                ++doc_.lampCount;
                space();
                if (take(']'))
                    break;
                if (!take(','))
                    return false;
            }
        }
        --depth_;
        // All or nothing: one refused lamp or one too many drops the whole list, and swap() frees
        // its memory, which clear() would keep. With a limit of 2 and three good lamps, lamps is
        // empty, lampCount is 3 and lampError stays null.
        if (doc_.lampError || doc_.lampCount > lampLimit_)
            std::vector<PreviewLamp>().swap(doc_.lamps);
        return true;
    }

    void refuse(const char* text)
    {
        // The first reason is kept. Only the pointer is stored, so the text must be a string
        // literal or live as long.
        if (!doc_.lampError)
            doc_.lampError = text;
    }

    bool readLamp()
    {
        if (p_ == end_)
            return false;
        // An entry that is no object is refused but still stepped over, so the rest of the
        // document is checked.
        if (*p_ != '{') {
            refuse("灯点记录无效。");
            return skipValue();
        }
        ++p_;
        if (++depth_ > kNestingLimit)
            return false;
        PreviewLamp lamp;
        bool rgbArray = false;
        int channelCount = 0;
        double channels[3] = {0, 0, 0};
        bool channelNumeric[3] = {false, false, false};
        space();
        if (!take('}')) {
            for (;;) {
                space();
                QString key;
                if (!readString(key))
                    return false;
                space();
                if (!take(':'))
                    return false;
                space();
                if (p_ == end_)
                    return false;
                bool ok = true;
                if (key == QLatin1String("id")) {
                    // Cleared first, so a repeated key replaces the earlier value, and an id that
                    // is no text stays empty and gets the lamp refused below.
                    lamp.id.clear();
                    ok = *p_ == '"' ? readString(lamp.id) : skipValue();
                } else if (key == QLatin1String("x") || key == QLatin1String("y")
                           || key == QLatin1String("radius")) {
                    double& target = key == QLatin1String("x") ? lamp.x : key == QLatin1String("y") ? lamp.y : lamp.radius;
                    // A value that is no number counts as 0.0: as a radius that refuses the lamp,
                    // as x or y it is a usable coordinate.
                    target = 0.0;
                    ok = isNumberStart(*p_) ? readNumber(target) : skipValue();
                } else if (key == QLatin1String("rgb")) {
                    rgbArray = *p_ == '[';
                    // Starts over for a repeated "rgb", whose entries would otherwise be added to
                    // the earlier count.
                    channelCount = 0;
                    ok = rgbArray ? readChannels(channels, channelNumeric, channelCount) : skipValue();
                } else {
                    ok = skipValue();
                }
                if (!ok)
                    return false;
                space();
                if (take('}'))
                    break;
                if (!take(','))
                    return false;
            }
        }
        --depth_;
        // Once a lamp was refused or the limit is reached, later lamps are checked for syntax
        // only. A bad colour beyond the limit therefore sets no lampError.
        if (doc_.lampError || doc_.lampCount >= lampLimit_)
            return true;

        if (lamp.id.isEmpty() || !rgbArray || channelCount != 3 || !std::isfinite(lamp.x) || !std::isfinite(lamp.y)
            || !std::isfinite(lamp.radius) || !(lamp.radius > 0.0)) {
            refuse("灯点坐标、半径或颜色无效。");
            return true;
        }
        int colour[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i) {
            // A skipped entry leaves 0 in channels, so this flag is what tells [255,"0",0] from
            // [255,0,0].
            if (!channelNumeric[i]) {
                refuse("灯点颜色无效。");
                return true;
            }
            const double value = channels[i];
            // Whole numbers from 0 to 255 pass, so 255.0 is taken and 254.5 is not, and the cast
            // below loses nothing.
            if (!(value >= 0.0 && value <= 255.0) || std::floor(value) != value) {
                refuse("灯点颜色超出范围。");
                return true;
            }
            colour[i] = static_cast<int>(value);
        }
        lamp.base = QColor(colour[0], colour[1], colour[2], 255);
        // The bounds enclose the whole disc and not just its centre: x 10 with radius 2 covers 8
        // to 12.
        doc_.minX = std::min(doc_.minX, lamp.x - lamp.radius);
        doc_.maxX = std::max(doc_.maxX, lamp.x + lamp.radius);
        doc_.minY = std::min(doc_.minY, lamp.y - lamp.radius);
        doc_.maxY = std::max(doc_.maxY, lamp.y + lamp.radius);
        doc_.lamps.push_back(std::move(lamp));
        return true;
    }

    // The entries of "rgb": the first three kept, the rest counted.
    bool readChannels(double* channels, bool* numeric, int& count)
    {
        ++p_;
        if (++depth_ > kNestingLimit)
            return false;
        space();
        if (!take(']')) {
            for (;;) {
                space();
                if (p_ == end_)
                    return false;
                const bool isNumber = isNumberStart(*p_);
                double value = 0;
                if (!(isNumber ? readNumber(value) : skipValue()))
                    return false;
                // The arrays have room for three, but counting goes on, so [1,2,3,4] ends with 4
                // and is refused by readLamp().
                if (count < 3) {
                    channels[count] = value;
                    numeric[count] = isNumber;
                }
                ++count;
                space();
                if (take(']'))
                    break;
                if (!take(','))
                    return false;
            }
        }
        --depth_;
        return true;
    }

    // The next unread byte. It never passes end_, and both point into the caller's bytes, which
    // must outlive the reader.
    const char* p_;
    const char* end_;
    qsizetype lampLimit_;
    PreviewDocument& doc_;
    int depth_ = 0;
};

} // namespace

bool readPreviewDocument(const QByteArray& bytes, qsizetype lampLimit, PreviewDocument& document)
{
    // Cleared first, so nothing from an earlier document remains, even when this read fails.
    document = PreviewDocument();
    return Reader(bytes, lampLimit, document).read();
}

} // namespace orvane
