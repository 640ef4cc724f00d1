#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>

namespace orvane {

// What the workbench asks of the animation editor that fills its animation workspace.
class AnimationEditorPane : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;

    // Switches every text of the editor between Chinese and English.
    virtual void setEnglish(bool english) = 0;
    // Makes that composition the edited one.
    virtual void selectComposition(const QString& compositionId) = 0;
    // Renders the current composition into a lamp effect of the project.
    virtual void captureToComposite() = 0;
    // Stops the preview and its sound; harmless when nothing plays.
    virtual void pausePlayback() = 0;
    virtual QString currentCompositionId() const = 0;

Q_SIGNALS:
    // A capture into the composite timeline was committed into the effect with this identity.
    void captureCommitted(std::uint64_t effectId);
};

// Holds the animation workspace's place while the program has no animation editor.
class AnimationEditorPlaceholder final : public AnimationEditorPane {
    Q_OBJECT

public:
    explicit AnimationEditorPlaceholder(QWidget* parent = nullptr);

    void setEnglish(bool english) override;
    void selectComposition(const QString& compositionId) override;
    void captureToComposite() override;
    void pausePlayback() override {}
    QString currentCompositionId() const override { return QString(); }
};

} // namespace orvane
