/*
 * Fills the animation workspace with one centred line of text. Selecting a composition and
 * capturing are turned down through refuse with that same text, while a language switch does
 * nothing, so the line stays Chinese in either language.
 */
#include "animation/AnimationEditorPane.h"

#include "model/Refusal.h"

#include <QLabel>
#include <QVBoxLayout>

namespace orvane {

namespace {

constexpr const char* kNotAvailable = "此功能尚未完成迁移。";

} // namespace

AnimationEditorPlaceholder::AnimationEditorPlaceholder(QWidget* parent) : AnimationEditorPane(parent)
{
    setObjectName(QStringLiteral("AnimationEditorWidget"));
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QString::fromUtf8(kNotAvailable), this);
    label->setObjectName(QStringLiteral("AnimationEditorPlaceholderText"));
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}

void AnimationEditorPlaceholder::setEnglish(bool) {}

void AnimationEditorPlaceholder::selectComposition(const QString&) { refuse(kNotAvailable); }

void AnimationEditorPlaceholder::captureToComposite() { refuse(kNotAvailable); }

} // namespace orvane
