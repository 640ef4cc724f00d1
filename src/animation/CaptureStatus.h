#pragma once

#include "model/ProjectDocument.h"
#include "model/TimelineEffect.h"

#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace orvane {

// Whether a captured effect still matches its composition and the lamps, in the interface
// language; empty for an effect that was not captured from an animation. Never throws.
QString describeCaptureStatus(const ProjectDocument& document, const TimelineEffect& effect, bool english);
// The same with the signature of the document's canvas mapping already built; none when the
// mapping cannot be built.
QString describeCaptureStatus(const ProjectDocument& document, const TimelineEffect& effect, bool english,
                              const std::optional<std::string>& currentSignature);

inline constexpr const char* kStaleCaptureTitle = "Orvane";

// What an export must do about captured effects before it starts.
struct StaleCaptureCheck {
    enum Verdict { Proceed, Refuse, Ask };
    Verdict verdict = Proceed;
    QString text; // Refuse: the warning; Ask: the question, a blank line and the effects' names
};

// Looks at every effect, or only at `effectIndex` when it is 0 or more. A capture whose layout
// changed refuses the export; captures whose composition changed or was deleted leave the
// question whether to export the retained frames. The manual-edit flag plays no part.
StaleCaptureCheck checkStaleCaptures(const ProjectDocument& document, int effectIndex, bool english);

// The boxes the confirmation shows, so that it runs without widgets in tests and on any floor.
struct StaleCapturePrompts {
    std::function<void(const QString& title, const QString& text)> warning;
    // Yes and Cancel, Cancel preselected; true for Yes.
    std::function<bool(const QString& title, const QString& text)> askYesOrCancel;
};

// Asks what checkStaleCaptures calls for; true when the export may go on. A failure inside is
// shown as a warning and answers false. On false the caller stops without a message of its own.
bool confirmExportWithStaleCaptures(const ProjectDocument& document, int effectIndex, bool english,
                                    const StaleCapturePrompts& prompts);

} // namespace orvane
