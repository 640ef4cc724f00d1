/*
 * Reduces the ready-made notices and two-way questions to a single call of the virtual message(),
 * so a concrete prompter supplies the box once and the wrappers here add just the icon, buttons
 * and default.
 */
#include "model/Prompter.h"

namespace orvane {

namespace {

// Ok is both the sole button and the default, so there is nothing to choose and the callers below
// drop the answer.
MessageRequest box(PromptIcon icon, const QString& title, const QString& text)
{
    return MessageRequest{icon, title, text, {}, PromptButton::Ok, PromptButton::Ok, {}};
}

} // namespace

Prompter::~Prompter() = default;

// Drops the filter pointer, so the caller's string keeps its value unless a prompter overrides
// this.
QString Prompter::saveFileNameWithFilter(QWidget* parent, const QString& caption, const QString& directory,
                                         const QString& filter, QString*)
{
    return saveFileName(parent, caption, directory, filter);
}

bool Prompter::confirm(QWidget* parent, const QString& title, const QString& text)
{
    // Any answer but Yes counts as refusal, None included.
    return message(parent, MessageRequest{PromptIcon::Question, title, text, {}, PromptButton::Yes | PromptButton::No,
                                          PromptButton::No, {}})
           == PromptButton::Yes;
}

bool Prompter::confirmOrCancel(QWidget* parent, const QString& title, const QString& text)
{
    return message(parent, MessageRequest{PromptIcon::Question, title, text, {},
                                          PromptButton::Yes | PromptButton::Cancel, PromptButton::Cancel, {}})
           == PromptButton::Yes;
}

void Prompter::information(QWidget* parent, const QString& title, const QString& text)
{
    message(parent, box(PromptIcon::Information, title, text));
}

void Prompter::warning(QWidget* parent, const QString& title, const QString& text)
{
    message(parent, box(PromptIcon::Warning, title, text));
}

void Prompter::critical(QWidget* parent, const QString& title, const QString& text)
{
    message(parent, box(PromptIcon::Critical, title, text));
}

} // namespace orvane
