#pragma once

#include "interconnect/CompactJson.h"
#include "storage/JsonView.h"
#include "storage/JsonWriter.h"

#include <QByteArray>

#include <memory>
#include <string>
#include <vector>

namespace orvane {

enum class JsonPatchOp { Add, Replace, Remove, Test };

// A JSON value under patching. What no operation reaches stays a view of the text it came from;
// a container that an operation enters or changes is opened into its members (in QJsonObject's
// key order) or elements. The views' documents must outlive the tree.
class PatchedJson {
public:
    PatchedJson() = default;
    explicit PatchedJson(const JsonView& value) : view_(value) {}

    // The compact text of the value as it now stands.
    void write(JsonWriter& writer, JsonMemberScratch& scratch) const;
    QByteArray compactJson() const;
    bool equals(const JsonView& value, JsonMemberScratch& scratch) const;

private:
    friend bool applyJsonPatchOp(PatchedJson& target, const std::vector<std::string>& tokens, std::size_t index,
                                 JsonPatchOp op, const JsonView& value);
    struct Member;
    struct Opened;
    enum class Form { View, Object, Array };

    // Opens an object or array; false for any other value.
    bool open();
    Form form() const;

    JsonView view_;
    std::unique_ptr<Opened> opened_; // small while closed: an opened array holds one per element
};

struct PatchedJson::Member {
    std::string key;
    PatchedJson value;
};

struct PatchedJson::Opened {
    Form form = Form::View;
    std::vector<Member> members;       // an object's, in key order
    std::vector<PatchedJson> elements; // an array's
};

// One operation below tokens[index] (unescaped UTF-8 tokens). An object member must exist unless
// the last token adds it; an array token is a decimal index without sign or leading zero, or
// "-" to append, and equals the length only when the last token adds. False when the operation
// does not fit the value (the value may then have been opened, never changed).
bool applyJsonPatchOp(PatchedJson& target, const std::vector<std::string>& tokens, std::size_t index, JsonPatchOp op,
                      const JsonView& value);

} // namespace orvane
