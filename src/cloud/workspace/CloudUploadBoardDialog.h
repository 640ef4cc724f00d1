#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QString>

class QComboBox;

namespace orvane {

// The upload target ("CloudUploadBoardDialog"): the board, the upload type and the file category
// of one upload, chosen from the enabled types and boards the service offers.
class CloudUploadBoardDialog : public QDialog {
public:
    explicit CloudUploadBoardDialog(QWidget* parent);

    // Fills the boxes from the option reply ("results": the boards, "file_types": the types) and,
    // for a new version, the selected record. The status text when nothing can be offered, else
    // empty.
    QString fill(const QJsonObject& options, bool newVersion, const QJsonObject& record, const QString& currentBoard);

    QString boardId() const;
    // The chosen type record, its "allowed_extensions" reduced to the suffixes offered.
    QJsonObject fileType() const;
    // The chosen suffix; empty for every suffix of the type.
    QString extension() const;

private:
    void fillCategories();

    QComboBox* board_ = nullptr;
    QComboBox* type_ = nullptr;
    QComboBox* category_ = nullptr;
};

// The display name of an upload type record: its "label", else the word for its "kind".
QString uploadTypeLabel(const QJsonObject& fileType);

} // namespace orvane
