#pragma once

#include "model/ProjectDocument.h"

#include <memory>
#include <string>
#include <vector>

namespace orvane {

// Remembers what validation found in the documents it has seen, so that checking the next version
// of a document costs what changed: a line still shared with an earlier version is not read again,
// and inside a changed line only the changed chunks are. The answer is always exactly that of
// ProjectDocument::validate; a document with any fault is validated in full for its messages.
//
// The index keeps the parts it has summarised alive (and so immutable) until it sees the next
// document or is cleared; it is used on one thread at a time.
class ValidationIndex {
public:
    ValidationIndex();
    ~ValidationIndex();
    ValidationIndex(const ValidationIndex&) = delete;
    ValidationIndex& operator=(const ValidationIndex&) = delete;

    std::vector<std::string> validate(const ProjectDocument& document);
    // Same result as ProjectDocument::assignMissingLampIds, finding the unassigned lamps through
    // the index instead of reading every lamp.
    void assignMissingLampIds(ProjectDocument& document);
    // Forgets everything and releases the parts it kept.
    void clear();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace orvane
