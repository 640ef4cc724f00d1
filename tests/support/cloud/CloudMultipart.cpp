/*
 * Splits a multipart body into named parts with GMime and looks parts up by name. The content type
 * and the body are joined into one MIME entity, parsed into an object tree, and each direct child
 * is copied out into plain Qt values. Nothing returned points into GMime's memory, so the tree can
 * go when parsing ends.
 */
#include "support/cloud/CloudMultipart.h"

#include <gmime/gmime.h>

#include <memory>
#include <mutex>

namespace orvane::test {

namespace {

// GMime objects are GObjects, so ownership ends with an unref, not a delete. Only the objects
// created here are wrapped; what the getters return belongs to its parent and must not be
// released.
struct GObjectRelease {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectRelease>;

// Writing the wrapper to a stream undoes the part's transfer encoding, so base64 content comes out
// as the raw bytes. A part without content gives an empty array.
QByteArray decodedContent(GMimePart* part)
{
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content)
        return {};
    const GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, out.get());
    const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    // The byte array belongs to the memory stream, so it is copied before `out` goes. The explicit
    // length keeps zero bytes inside binary content.
    return QByteArray(reinterpret_cast<const char*>(bytes->data), static_cast<qsizetype>(bytes->len));
}

// A missing parameter gives a null array and `filename=""` an empty, non-null one, which keeps a
// file part without a name apart from a plain field.
QByteArray parameter(GMimeContentDisposition* disposition, const char* name)
{
    const char* value = disposition ? g_mime_content_disposition_get_parameter(disposition, name) : nullptr;
    return value ? QByteArray(value) : QByteArray();
}

} // namespace

std::optional<QList<MultipartPart>> parseMultipartFormData(const QByteArray& contentType, const QByteArray& body)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { g_mime_init(); });

    // The boundary stands only in the content type, so the parser needs that header in front of
    // the body; the blank line ends the headers.
    const QByteArray entity = "Content-Type: " + contentType + "\r\n\r\n" + body;
    const GObjectPtr<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(entity.constData(), static_cast<size_t>(entity.size())));
    const GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    const GObjectPtr<GMimeObject> root(g_mime_parser_construct_part(parser.get(), nullptr));
    if (!root || !GMIME_IS_MULTIPART(root.get()))
        return std::nullopt;

    GMimeMultipart* multipart = GMIME_MULTIPART(root.get());
    QList<MultipartPart> parts;
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
        GMimeObject* object = g_mime_multipart_get_part(multipart, i);
        // One child that is no plain part, such as a nested multipart, rejects the whole body
        // instead of being skipped.
        if (!GMIME_IS_PART(object))
            return std::nullopt;
        GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
        MultipartPart part;
        part.name = parameter(disposition, "name");
        part.fileName = parameter(disposition, "filename");
        if (GMimeContentType* type = g_mime_object_get_content_type(object)) {
            gchar* text = g_mime_content_type_get_mime_type(type);
            part.contentType = QByteArray(text);
            g_free(text);
        }
        part.body = decodedContent(GMIME_PART(object));
        parts.push_back(std::move(part));
    }
    return parts;
}

// The result points into `parts`, so it holds only while that list lives unchanged. Names compare
// byte for byte, case included.
const MultipartPart* findPart(const QList<MultipartPart>& parts, QByteArrayView name)
{
    for (const MultipartPart& part : parts) {
        if (part.name == name)
            return &part;
    }
    return nullptr;
}

} // namespace orvane::test
