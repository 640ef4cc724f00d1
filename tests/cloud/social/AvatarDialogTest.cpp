// The avatar editor against the local test cloud service: the crop square in picture pixels,
// the picture checks, the presets and their pictures, saving, and the dialog held open while busy.

#include "interconnect/InterconnectServiceFixture.h"

#include "cloud/CloudClient.h"
#include "cloud/social/CloudAvatarDialog.h"
#include "support/FakePrompter.h"
#include "support/NamedChild.h"
#include "support/cloud/CloudMultipart.h"

#include <QFile>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTest>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

// Tests the avatar editor at two levels: a bare crop widget fed with files and synthetic mouse
// events, and the whole dialog talking to a local service. Dialog tests mostly start with
// makeDialog(), which waits for the preset list, then act through the buttons and read the
// uploaded form back from the service's record, so they check what was sent as well as what is
// shown. A fault has to be queued before the request it should meet, so those for presets come
// before the dialog is built. Held faults freeze a request, which makes the busy state observable.
const QString kAvatar = QStringLiteral("/api/v1/me/avatar/");

class AvatarDialogTest : public InterconnectServiceTest {
protected:
    void SetUp() override
    {
        InterconnectServiceTest::SetUp();
        ASSERT_TRUE(folder.isValid());
        client = signedInClient();
    }
    void TearDown() override
    {
        // Taken down in reverse order: the dialog uses the client, and the client uses the service
        // that the base class provides. `crop`, `note` and `save` point into the dialog and are
        // not valid after this.
        dialog.reset();
        client.reset();
        InterconnectServiceTest::TearDown();
    }

    // A picture file of one colour; PNG unless another format is named.
    QString picture(const QString& name, int width, int height, const char* format = "PNG") const
    {
        QImage image(width, height, QImage::Format_RGB32);
        // A single colour compresses to very little, so even a 4000 by 4000 PNG stays far below
        // the byte limit and meets only the pixel limit.
        image.fill(QColor(40, 120, 200));
        const QString path = folder.filePath(name);
        EXPECT_TRUE(image.save(path, format));
        return path;
    }
    // A small PNG padded with zeros to exactly `bytes` (readers stop at the picture's end).
    QString paddedPicture(const QString& name, qint64 bytes) const
    {
        const QString path = picture(name, 64, 48);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::Append));
        // The file is opened at its end and size() is the picture's own length, so picture and
        // zeros add up to exactly `bytes`. `bytes` must be larger than the picture.
        EXPECT_TRUE(file.write(QByteArray(bytes - file.size(), '\0')) > 0);
        // `file` closes on leaving the function, which writes out the padding before the caller
        // reads the path.
        return path;
    }

    // The dialog with its presets loaded.
    void makeDialog()
    {
        // The constructor already starts the request for the presets, so the dialog is busy from
        // the beginning and the wait below cannot end too early. It ends on a failed list as well.
        dialog = std::make_unique<CloudAvatarDialog>(client, prompter);
        dialog->show();
        ASSERT_TRUE(waitFor([&] { return !dialog->isBusy(); }));
        // These pointers belong to the current dialog; calling this again after a replacement
        // renews them.
        crop = namedChild<AvatarCropWidget>(*dialog, "AvatarCropCanvas");
        note = dialog->findChild<QLabel*>(QStringLiteral("AvatarNote"));
        save = namedChild<QPushButton>(*dialog, "AvatarSave");
    }
    // Chooses a picture through the prompter.
    void choose(const QString& path)
    {
        // Queued before the click, because the dialog asks the prompter for a file while it
        // handles the click.
        prompter.files.push_back(path);
        namedChild<QPushButton>(*dialog, "AvatarChoose")->click();
    }
    // Sends a press and a move in widget coordinates but no release; the next drag simply starts
    // with a new press. `crop` must be set first.
    void drag(QPointF from, QPointF to, Qt::MouseButtons buttons = Qt::LeftButton)
    {
        // The press names the left button in each case; `buttons` is the held state in both
        // events, so passing RightButton tests that the widget looks at what is held during the
        // move.
        QMouseEvent press(QEvent::MouseButtonPress, from, crop->mapToGlobal(from), Qt::LeftButton, buttons,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(crop, &press);
        QMouseEvent move(QEvent::MouseMove, to, crop->mapToGlobal(to), Qt::NoButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(crop, &move);
    }
    // The parts of the last avatar upload.
    QList<MultipartPart> lastUpload() const
    {
        const auto posts = requestsTo(kAvatar, "POST");
        if (posts.empty())
            return {};
        const CloudServiceRequest& post = posts.back();
        // A body that cannot be parsed gives an empty list, the same as no upload, so tests fail
        // on the missing part.
        return parseMultipartFormData(post.header("Content-Type"), post.body).value_or(QList<MultipartPart>{});
    }
    static QStringList partNames(const QList<MultipartPart>& parts)
    {
        // Kept in sending order and complete, so comparing with a list also reveals extra parts.
        QStringList names;
        for (const MultipartPart& part : parts)
            names << QString::fromUtf8(part.name);
        return names;
    }
    // The server offers its own presets: a service that offers others is the server's next answer
    // with its list replaced.
    void setPresets(const QJsonArray& presets)
    {
        // Call it before makeDialog(), since the list is requested while the dialog is being
        // built.
        service().addFault(CloudFault::on("GET", kAvatar).withJsonFields(QJsonObject{{"presets", presets}}));
    }

    QTemporaryDir folder;
    std::shared_ptr<CloudClient> client;
    FakePrompter prompter;
    std::unique_ptr<CloudAvatarDialog> dialog;
    // Set by makeDialog(); the crop test points it at its own widget so that drag() works without
    // a dialog.
    AvatarCropWidget* crop = nullptr;
    QLabel* note = nullptr;
    QPushButton* save = nullptr;
};

TEST_F(AvatarDialogTest, TheCropIsASquareInPicturePixelsThatStaysInside)
{
    AvatarCropWidget widget;
    widget.setFixedSize(340, 340);
    // Without a picture the crop is empty.
    EXPECT_EQ(widget.cropRect(), QRectF(0, 0, 0, 0));
    QString error;
    ASSERT_TRUE(widget.loadPicture(picture("wide.png", 1000, 500), &error)) << error.toStdString();
    // The square's side is the shorter edge, 500, and it starts centred: left = (1000 - 500) / 2 =
    // 250.
    EXPECT_EQ(widget.cropRect(), QRectF(250, 0, 500, 500));

    crop = &widget;
    // Dragging 34 widget px right moves a 500 px square 50 picture px left.
    drag({170, 170}, {204, 170});
    // The 500 px square fills the 340 px widget, so 34 px are 34 * 500 / 340 = 50 picture px, and
    // the centre goes from 500 to 450.
    EXPECT_DOUBLE_EQ(widget.centre().x(), 450);
    EXPECT_DOUBLE_EQ(widget.centre().y(), 250);
    // The centre stays between 250 and 750, and cannot move vertically at zoom 1.
    drag({0, 0}, {340, 340});
    // A drag of 340 px asks for 450 - 500 = -50; half the side, 250, is the least centre that
    // keeps the square inside.
    EXPECT_DOUBLE_EQ(widget.centre().x(), 250);
    EXPECT_DOUBLE_EQ(widget.centre().y(), 250);
    drag({340, 0}, {0, 0});
    // The first drag already takes the centre from 250 to 750. The second pushes against the limit
    // and must leave it there.
    drag({340, 0}, {0, 0});
    EXPECT_DOUBLE_EQ(widget.centre().x(), 750);
    // Without the left button nothing moves.
    drag({0, 0}, {300, 300}, Qt::RightButton);
    EXPECT_DOUBLE_EQ(widget.centre().x(), 750);

    const struct {
        int percent;
        // The side is 500 * 100 / percent, with percent held between 100 and 500: 250 gives 200,
        // while 50 acts as 100 and 900 as 500. Starting small and growing back also tests the
        // edges, since at centre 750 the full square ends exactly at 1000.
        double side;
    } zooms[] = {{500, 100}, {50, 500}, {900, 100}, {250, 200}, {100, 500}};
    for (const auto& zoom : zooms) {
        SCOPED_TRACE(zoom.percent);
        widget.setZoomPercent(zoom.percent);
        const QRectF square = widget.cropRect();
        EXPECT_DOUBLE_EQ(square.width(), zoom.side);
        EXPECT_DOUBLE_EQ(square.height(), zoom.side);
        EXPECT_GE(square.left(), 0);
        EXPECT_LE(square.right(), 1000);
        EXPECT_GE(square.top(), 0);
        EXPECT_LE(square.bottom(), 500);
    }
}

TEST_F(AvatarDialogTest, PicturesAreCheckedForSizePixelsAndFormat)
{
    // Both limits are inclusive: 8 * 1024 * 1024 = 8,388,608 bytes and 4000 * 4000 = 16,000,000
    // pixels load, while one byte more, or 4001 * 4000 = 16,004,000 pixels, does not. Too many
    // bytes has its own message; the other failures share one.
    const struct {
        const char* name;
        QString path;
        QString error; // empty: loads
    } cases[] = {
        {"exactly 8 MiB", paddedPicture("limit.png", 8'388'608), {}},
        {"one byte more", paddedPicture("over.png", 8'388'609), QStringLiteral("头像超过 8 MiB。")},
        {"16 million pixels", picture("square.png", 4000, 4000), {}},
        {"one column more", picture("wider.png", 4001, 4000), QStringLiteral("请选择不超过 1600 万像素的 JPG、PNG 或 WebP。")},
        {"another format", picture("other.bmp", 20, 20, "BMP"), QStringLiteral("请选择不超过 1600 万像素的 JPG、PNG 或 WebP。")},
        {"a JPG", picture("photo.jpg", 30, 20, "JPG"), {}},
        {"a missing file", folder.filePath("missing.png"), QStringLiteral("请选择不超过 1600 万像素的 JPG、PNG 或 WebP。")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new widget for each case, so hasPicture() cannot be true because of an earlier one.
        AvatarCropWidget widget;
        QString error;
        EXPECT_EQ(widget.loadPicture(c.path, &error), c.error.isEmpty());
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(widget.hasPicture(), c.error.isEmpty());
    }
}

TEST_F(AvatarDialogTest, AFailedSecondPictureKeepsTheFirst)
{
    makeDialog();
    EXPECT_FALSE(save->isEnabled());
    choose(picture("first.png", 800, 400));
    ASSERT_TRUE(save->isEnabled());
    EXPECT_EQ(note->text(), "拖动调整位置，使用滑杆缩放，再保存。");
    EXPECT_EQ(prompter.inputs.back(), "选择头像");
    // The slider counts in percent: at 200 the 400 px square of this 800 by 400 picture shrinks to
    // 200, and around the centre (400, 200) it starts at (300, 100).
    namedChild<QSlider>(*dialog, "AvatarZoom")->setValue(200);
    const QRectF before = crop->cropRect();
    EXPECT_DOUBLE_EQ(before.width(), 200);

    choose(paddedPicture("huge.png", 8'388'609));
    EXPECT_EQ(note->text(), "头像超过 8 MiB。");
    // The refused file must not reset position or zoom, since the next save still uses them.
    EXPECT_EQ(crop->cropRect(), before);
    EXPECT_TRUE(save->isEnabled());

    // The upload is still the first picture with its crop.
    save->click();
    ASSERT_TRUE(waitFor([&] { return dialog->result() == QDialog::Accepted; }));
    const QList<MultipartPart> parts = lastUpload();
    ASSERT_NE(findPart(parts, "avatar"), nullptr);
    EXPECT_EQ(findPart(parts, "avatar")->fileName, "first.png");
    // Position and size travel in picture pixels, here 300, 100 and 200. They are compared as
    // numbers, so their text form does not matter.
    EXPECT_EQ(findPart(parts, "x")->body.toDouble(), before.x());
    EXPECT_EQ(findPart(parts, "y")->body.toDouble(), before.y());
    EXPECT_EQ(findPart(parts, "size")->body.toDouble(), 200);
    // A picture and a preset exclude each other in one upload.
    EXPECT_EQ(findPart(parts, "preset"), nullptr);
}

TEST_F(AvatarDialogTest, OnlyTheKnownPresetsGetPicturesAndAClickSendsOnlyItsCode)
{
    // Two codes that get a picture and two that do not: one that is no plain name and one with a
    // capital letter. The last label holds markup, which must stay literal.
    setPresets(QJsonArray{
        QJsonObject{{"code", "ocean"}, {"label", "海洋"}},
        QJsonObject{{"code", "../../x"}, {"label", "外来"}},
        QJsonObject{{"code", "Forest"}, {"label", "大写"}},
        QJsonObject{{"code", "violet"}, {"label", "<b>紫</b>"}},
    });
    makeDialog();
    QStringList fetched;
    // Looks at all static requests and not only the expected ones, so a fetch for either of the
    // other codes would show up in the list.
    for (const CloudServiceRequest& request : requestsTo(QStringLiteral("/static/")))
        fetched << request.path;
    EXPECT_EQ(fetched, (QStringList{"/static/core/avatars/ocean.svg", "/static/core/avatars/violet.svg"}));
    // A button for each entry, three to a row.
    for (const char* name : {"AvatarPreset_ocean", "AvatarPreset_../../x", "AvatarPreset_Forest", "AvatarPreset_violet"})
        EXPECT_NE(dialog->findChild<QPushButton*>(QString::fromLatin1(name)), nullptr) << name;
    EXPECT_EQ(namedChild<QPushButton>(*dialog, "AvatarPreset_violet")->text(), "<b>紫</b>");
    // Reaches the preset grid as the first item of the layout around the crop canvas; moving the
    // grid within the dialog breaks this lookup.
    const auto* grid = qobject_cast<QGridLayout*>(namedChild<QWidget>(*dialog, "AvatarCropCanvas")->parentWidget()->layout()->itemAt(0)->layout());
    ASSERT_NE(grid, nullptr);
    QList<QPair<int, int>> cells;
    for (const char* name : {"AvatarPreset_ocean", "AvatarPreset_Forest", "AvatarPreset_violet"}) {
        int row = -1;
        int column = -1;
        int rows = 0;
        int columns = 0;
        grid->getItemPosition(grid->indexOf(namedChild<QPushButton>(*dialog, name)), &row, &column, &rows, &columns);
        cells << qMakePair(row, column);
    }
    // Entry i sits at row i / 3, column i % 3: ocean is 0, Forest is 2 and violet is 3, which
    // opens the second row.
    EXPECT_EQ(cells, (QList<QPair<int, int>>{{0, 0}, {0, 2}, {1, 0}}));

    namedChild<QPushButton>(*dialog, "AvatarPreset_ocean")->click();
    // The dialog is accepted without a click on save: choosing a preset uploads it at once.
    ASSERT_TRUE(waitFor([&] { return dialog->result() == QDialog::Accepted; }));
    const QList<MultipartPart> parts = lastUpload();
    EXPECT_EQ(partNames(parts), QStringList{"preset"});
    EXPECT_EQ(findPart(parts, "preset")->body, "ocean");
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(AvatarDialogTest, WithoutPresetsOrWithAFailedListOnlyAPictureCanBeSaved)
{
    setPresets({});
    makeDialog();
    EXPECT_TRUE(dialog->findChildren<QPushButton*>(QRegularExpression("^AvatarPreset_")).isEmpty());

    service().addFault(CloudFault::on("GET", kAvatar).answer(503, R"({"detail":"<b>忙</b>"})"));
    dialog.reset();
    makeDialog();
    // The service's own detail reaches the note with its tags as literal text, which the plain
    // text format keeps from being rendered.
    EXPECT_TRUE(note->text().contains("<b>忙</b>")) << note->text().toStdString();
    EXPECT_EQ(note->textFormat(), Qt::PlainText);
    choose(picture("mine.png", 300, 300));
    // A failed preset list must not block saving a picture, which does not depend on it.
    EXPECT_TRUE(save->isEnabled());
}

TEST_F(AvatarDialogTest, WhileARequestRunsTheDialogCannotBeClosed)
{
    service().addFault(CloudFault::on("GET", kAvatar).heldAs("presets"));
    // Built by hand, because makeDialog() would wait for the very request that is held here.
    dialog = std::make_unique<CloudAvatarDialog>(client, prompter);
    dialog->show();
    ASSERT_TRUE(service().waitForHeld("presets"));
    ASSERT_TRUE(dialog->isBusy());
    EXPECT_FALSE(namedChild<QPushButton>(*dialog, "AvatarChoose")->isEnabled());
    // Close button, Escape and close() are separate ways out, and each must be refused while the
    // request runs; reject() itself is tried during the save below.
    namedChild<QPushButton>(*dialog, "AvatarClose")->click();
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    dialog->close();
    EXPECT_TRUE(dialog->isVisible());
    service().release("presets");
    ASSERT_TRUE(waitFor([&] { return !dialog->isBusy(); }));

    // A failed save leaves the dialog open, ready to save again.
    crop = namedChild<AvatarCropWidget>(*dialog, "AvatarCropCanvas");
    note = dialog->findChild<QLabel*>(QStringLiteral("AvatarNote"));
    save = namedChild<QPushButton>(*dialog, "AvatarSave");
    choose(picture("mine.png", 300, 200));
    // Held and failing at once: the dialog is first observed busy, then receives the refusal.
    service().addFault(CloudFault::on("POST", kAvatar).answer(400, R"({"detail":"裁剪无效。"})").heldAs("save"));
    save->click();
    ASSERT_TRUE(service().waitForHeld("save"));
    dialog->reject();
    EXPECT_TRUE(dialog->isVisible());
    service().release("save");
    ASSERT_TRUE(waitFor([&] { return !dialog->isBusy(); }));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(note->text().contains("裁剪无效。")) << note->text().toStdString();
    // Saves again without choosing anew, so the picture and its crop must have survived the
    // failure.
    save->click();
    ASSERT_TRUE(waitFor([&] { return dialog->result() == QDialog::Accepted; }));

    // Idle, the close button ends it.
    dialog->show();
    // Set to Accepted on purpose, so the Rejected expected below can only come from the close
    // button.
    dialog->setResult(QDialog::Accepted);
    namedChild<QPushButton>(*dialog, "AvatarClose")->click();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
}

TEST_F(AvatarDialogTest, AJobStillRunningWhenTheDialogGoesKeepsItsClient)
{
    service().addFault(CloudFault::on("GET", kAvatar).heldAs("presets"));
    dialog = std::make_unique<CloudAvatarDialog>(client, prompter);
    ASSERT_TRUE(service().waitForHeld("presets"));
    // Watches the client without keeping it alive.
    const std::weak_ptr<CloudClient> watched = client;
    dialog.reset();
    client.reset();
    // Dialog and fixture have both let go, so only the job still waiting for its answer can be
    // holding the client.
    EXPECT_FALSE(watched.expired());
    service().release("presets");
    // The job runs on the global thread pool; once the pool is idle, the job's copy of the pointer
    // is gone too. The time limit keeps a stuck job from hanging the test.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(kTestHangGuardMs));
    // The job ended on its own copy, and the client went with it.
    EXPECT_TRUE(watched.expired());
}

} // namespace
} // namespace orvane::test
