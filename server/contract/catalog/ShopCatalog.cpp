// The shop's products as an administrator loads them ("admin import", key "shop_products").
//
//   {"shop_products": [{"id": 1, "name": "…", "kind": "physical", "points": 60, "stock": 12,
//                       "description": "…", "shipping_note": "…", "shipping_regions": "CN,HK",
//                       "image": "pictures/sticker.png", "active": true, "sort_order": 0}]}
//
// A product replaces the product of its id or is added; products the file leaves out stay as they
// are ("active": false takes one out of the shop). A picture path is read as the command sees it
// (absolute, or relative to the folder it runs in); the picture is kept by its digest.

#include "contract/catalog/Catalog.h"

#include "contract/Listing.h"
#include "contract/Services.h"
#include "store/Store.h"

#include <fstream>
#include <set>

namespace orvane::server {

namespace {

// 8 << 20 is 8,388,608 bytes, or 8 MiB; a picture of exactly this size still passes.
constexpr std::int64_t kMaxPictureBytes = 8 << 20;

// A picture already in the file store: the digest it is found by and the type recognised from its
// content, not from its file name.
struct Picture {
    std::string sha256;
    std::string contentType;
};

// JPEG, PNG, WebP or GIF by their first bytes; empty for anything else.
std::string pictureType(std::string_view head)
{
    if (head.starts_with("\x89PNG\r\n\x1a\n"))
        return "image/png";
    if (head.starts_with("\xFF\xD8\xFF"))
        return "image/jpeg";
    if (head.starts_with("GIF87a") || head.starts_with("GIF89a"))
        return "image/gif";
    // The RIFF mark is followed by a four-byte length, so the format name sits at offset 8 and
    // ends at byte 12. The size test comes first because substr throws when its offset lies beyond
    // the end.
    if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP")
        return "image/webp";
    return {};
}

// Copies the picture into an incoming file while counting its bytes and collecting its head. Only
// after size and type have passed does keepFile store it, so a refused picture is never kept.
Picture keepPicture(Store& store, const std::filesystem::path& path, const std::string& where)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(where + ": cannot read the picture " + path.string());
    std::unique_ptr<IncomingFile> file = store.files().create();
    std::string head;
    std::vector<char> buffer(64 * 1024);
    std::int64_t total = 0;
    // The last, shorter read puts the stream in a failed state but still delivers bytes, so gcount
    // decides and not the stream. A file of exactly 128 KiB takes two full reads and a third of 0
    // bytes, which ends the loop.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto count = static_cast<std::size_t>(in.gcount());
        if (count == 0)
            break;
        // Checked before the block is written: 128 blocks of 64 KiB make exactly 8 MiB, and one
        // byte more throws.
        total += static_cast<std::int64_t>(count);
        if (total > kMaxPictureBytes)
            throw std::runtime_error(where + ": the picture " + path.string() + " is larger than 8 MiB");
        // Sixteen bytes are enough for pictureType, which looks at twelve at most. The head is
        // topped up over several reads should the first be shorter.
        if (head.size() < 16)
            head.append(buffer.data(), std::min<std::size_t>(count, 16 - head.size()));
        file->write(buffer.data(), count);
    }
    // An empty file ends here as well, since an empty head matches no type.
    const std::string type = pictureType(head);
    if (type.empty())
        throw std::runtime_error(where + ": " + path.string() + " is not a JPEG, PNG, WebP or GIF picture");
    return Picture{store.keepFile(*file), type};
}

// One checked entry of the list, ready to be written. Without a picture, the row's image_sha256
// becomes NULL.
struct Product {
    std::int64_t id = 0;
    std::string name;
    std::string kind;
    std::int64_t points = 0;
    std::int64_t stock = 0;
    std::string description;
    std::string shippingNote;
    std::string shippingRegions;
    std::optional<Picture> picture;
    bool active = true;
    std::int64_t sortOrder = 0;
};

// Reads a text field. Missing and null are the same: an error when required, otherwise an empty
// text. A required text of blanks alone is refused, but an accepted one is returned with its outer
// blanks intact.
std::string text(const json::object& object, std::string_view key, std::size_t longest, bool required,
                 const std::string& where)
{
    const json::value* value = object.if_contains(key);
    if (!value || value->is_null()) {
        if (required)
            throw std::runtime_error(where + ": \"" + std::string(key) + "\" is missing");
        return {};
    }
    if (!value->is_string() || !textFits(value->as_string(), static_cast<std::int64_t>(longest)))
        throw std::runtime_error(where + ": \"" + std::string(key) + "\" must be a text of at most "
                                 + std::to_string(longest) + " characters");
    std::string result(value->as_string());
    if (required && trimBlanks(result).empty())
        throw std::runtime_error(where + ": \"" + std::string(key) + "\" is empty");
    return result;
}

// Reads a whole number. Only a missing key gives the fallback; null, 2.5 or a number too large for
// 64 signed bits is an error. The fallback is not held against the lowest value, so callers can
// pass one below it to recognise a missing key.
std::int64_t number(const json::object& object, std::string_view key, std::int64_t fallback, std::int64_t lowest,
                    const std::string& where)
{
    const json::value* value = object.if_contains(key);
    if (!value)
        return fallback;
    if (!value->is_int64() || value->as_int64() < lowest)
        throw std::runtime_error(where + ": \"" + std::string(key) + "\" must be a whole number of at least "
                                 + std::to_string(lowest));
    return value->as_int64();
}

// "CN,HK" or ["CN", "HK"]: two-letter codes, written back as one text.
std::string regions(const json::object& object, const std::string& where)
{
    const json::value* value = object.if_contains("shipping_regions");
    std::vector<std::string> codes;
    if (!value || value->is_null())
        return {};
    if (value->is_string()) {
        std::string_view rest = value->as_string();
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string_view part = trimBlanks(rest.substr(0, comma));
            // Empty parts of the text form are skipped, so "CN, ,HK" gives "CN,HK". In the list
            // form an empty entry is kept and fails the length check below.
            if (!part.empty())
                codes.emplace_back(part);
            // The last part has no comma and must end the loop here: npos + 1 wraps to 0 and would
            // read the same text again forever.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    } else if (value->is_array()) {
        for (const json::value& code : value->as_array()) {
            if (!code.is_string())
                throw std::runtime_error(where + ": \"shipping_regions\" must hold texts");
            codes.emplace_back(trimBlanks(code.as_string()));
        }
    } else {
        throw std::runtime_error(where + ": \"shipping_regions\" must be a text or a list");
    }
    std::string joined;
    for (const std::string& code : codes) {
        // A list entry such as ",A" has the right length but would split into other parts once
        // joined, hence the search for a comma.
        if (code.size() != 2 || code.find(',') != std::string::npos)
            throw std::runtime_error(where + ": shipping region \"" + code + "\" is not a two-letter code");
        joined += (joined.empty() ? "" : ",") + code;
    }
    return joined;
}

// Checks one entry field by field and throws at the first that is wrong. The picture comes last,
// so an entry with another mistake puts no file in the store.
Product productOf(Store& store, const json::value& value, const std::filesystem::path& baseFolder,
                  const std::string& where)
{
    if (!value.is_object())
        throw std::runtime_error(where + " is not an object");
    const json::object& object = value.as_object();
    Product product;
    // The fallback 0 lies below the lowest accepted id, so 0 can only mean that the key is absent.
    product.id = number(object, "id", 0, 1, where);
    if (product.id == 0)
        throw std::runtime_error(where + ": \"id\" is missing");
    product.name = text(object, "name", 200, true, where);
    product.kind = text(object, "kind", 32, true, where);
    // Checked byte by byte, which also refuses spaces, capitals and letters outside ASCII.
    for (const char c : product.kind) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            throw std::runtime_error(where + ": \"kind\" must be a lower-case word such as physical or space");
    }
    // As with the id, -1 cannot come from the file, because anything below 0 is already refused;
    // it marks an absent key. A stock of 0 is accepted.
    product.points = number(object, "points", -1, 0, where);
    product.stock = number(object, "stock", -1, 0, where);
    if (product.points < 0 || product.stock < 0)
        throw std::runtime_error(where + ": \"points\" and \"stock\" are needed");
    product.description = text(object, "description", 2000, false, where);
    product.shippingNote = text(object, "shipping_note", 500, false, where);
    product.shippingRegions = regions(object, where);
    // A missing key leaves the product active, while an explicit null is refused as not being a
    // boolean.
    if (const json::value* active = object.if_contains("active")) {
        if (!active->is_bool())
            throw std::runtime_error(where + ": \"active\" must be true or false");
        product.active = active->as_bool();
    }
    product.sortOrder = number(object, "sort_order", 0, INT32_MIN, where);
    // With an empty baseFolder the joined path stays relative, so it is read from the folder the
    // process runs in.
    if (const std::string image = text(object, "image", 4096, false, where); !image.empty())
        product.picture = keepPicture(store, std::filesystem::path(image).is_absolute() ? std::filesystem::path(image)
                                                                                          : baseFolder / image,
                                      where);
    return product;
}

} // namespace

// Does everything that can be refused for its content now and leaves only the row writes to the
// returned writer. An exception here therefore comes before any product row is touched.
CatalogWriter importShopProducts(Services& services, const json::value& value, const std::filesystem::path& baseFolder)
{
    if (!value.is_array())
        throw std::runtime_error("shop_products must be a list of products");
    std::vector<Product> products;
    std::set<std::int64_t> ids;
    int pictures = 0;
    // Pictures are kept first, then the rows that name them.
    for (std::size_t i = 0; i < value.as_array().size(); ++i) {
        // Starts the error messages about this entry; the index counts from 0, so the third
        // product is "shop_products[2]".
        const std::string where = "shop_products[" + std::to_string(i) + "]";
        products.push_back(productOf(services.store, value.as_array()[i], baseFolder, where));
        // Without this check the later of two entries with one id would silently overwrite the
        // earlier through the upsert below.
        if (!ids.insert(products.back().id).second)
            throw std::runtime_error(where + ": id " + std::to_string(products.back().id) + " appears twice");
        pictures += products.back().picture ? 1 : 0;
    }
    // The list is moved into the writer because it runs after this function has returned, when the
    // local variables are gone.
    return [products = std::move(products), pictures](SqlConnection& connection) {
        for (const Product& product : products) {
            // An existing row has every column but its id overwritten, so a key left out of the
            // entry does not keep its old value: without "image" the picture is cleared, without
            // "active" the product is active again, and without "sort_order" it goes back to 0.
            // There is no commit here, as the import's transaction covers all keys.
            connection.exec(
                "INSERT INTO shop_products (id, name, kind, points, stock, description, shipping_note, shipping_regions, "
                "image_sha256, image_type, is_active, sort_order, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT (id) DO UPDATE SET name = excluded.name, kind = excluded.kind, points = excluded.points, "
                "stock = excluded.stock, description = excluded.description, shipping_note = excluded.shipping_note, "
                "shipping_regions = excluded.shipping_regions, image_sha256 = excluded.image_sha256, "
                "image_type = excluded.image_type, is_active = excluded.is_active, sort_order = excluded.sort_order, "
                "updated_at = excluded.updated_at",
                {product.id, product.name, product.kind, product.points, product.stock, product.description,
                 product.shippingNote, product.shippingRegions,
                 product.picture ? SqlValue(product.picture->sha256) : SqlValue(nullptr),
                 product.picture ? product.picture->contentType : std::string(), std::int64_t{product.active ? 1 : 0},
                 product.sortOrder, nowMs()});
        }
        // The picture count is of products that have one, so two products naming the same file
        // count as two.
        return "shop_products: " + std::to_string(products.size()) + " product(s), " + std::to_string(pictures)
            + " picture(s)";
    };
}

} // namespace orvane::server
