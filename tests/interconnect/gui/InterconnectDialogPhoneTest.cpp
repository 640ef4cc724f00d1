// The phone lamp control tab against a simulated mobile app: its devices from "device.changed",
// the buttons that follow the lease and the actions, the scene name check and the results.

#include "InterconnectDialogFixture.h"

#include <QLineEdit>
#include <QSpinBox>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

// Drives the phone control tab of dialog `a` through a simulated service and reads back its
// widgets and the control commands the service recorded. SetUp connects a phone with the message
// and control permissions, selects that connection and waits until control is allowed. The tests
// then announce device lists, which fill the combo and decide which buttons are enabled, and click
// buttons to send commands. Commands and results travel asynchronously, so a check on them first
// waits for a count or a text to change.
class InterconnectPhoneTest : public InterconnectDialogTest {
protected:
    void SetUp() override
    {
        InterconnectDialogTest::SetUp();
        startDialogs();
        const QJsonObject connection = connectPhone(editor.c(), {"message", "control"});
        phoneConnection = connection.value("id").toString();
        phone = connection.value("source_endpoint_id").toString();
        editor.c().selectConnection(phoneConnection);
        // A failed ASSERT in SetUp keeps the test body from running, so no test clicks a button
        // before control is allowed.
        ASSERT_TRUE(waitFor([&] { return editor.c().connectionAllows("control"); }));
    }

    // The phone announces its devices through the service.
    void announce(const QJsonArray& devices)
    {
        ASSERT_EQ(announcePhoneDevices(service().server(), phoneConnection, phone, devices), 200);
        ASSERT_TRUE(waitFor([&] { return editor.c().devices() == devices; }));
        // One row per device and no placeholder row, so a combo index is also an index into the
        // announced array.
        ASSERT_EQ(combo()->count(), devices.size());
    }
    static QJsonObject device(const QString& id, const QString& label, bool leaseReady, const QStringList& actions)
    {
        return QJsonObject{{"device_id", id},
                           {"label", label},
                           {"model", "K1"},
                           {"lease_ready", leaseReady},
                           {"actions", QJsonArray::fromStringList(actions)}};
    }

    QComboBox* combo() const { return namedChild<QComboBox>(a.d(), "InterconnectDevices"); }
    // Finds the button by its "controlAction" property, so neither its caption nor its object name
    // matters here.
    QPushButton* control(const QString& action) const
    {
        for (QPushButton* button : a.d().findChildren<QPushButton*>())
            if (button->property("controlAction").toString() == action)
                return button;
        ADD_FAILURE() << "no button for " << action.toStdString();
        return nullptr;
    }
    // The result follows the order of this list, not the order on screen or in the device's
    // "actions"; expected lists must be written in the same order.
    QStringList enabledActions() const
    {
        QStringList enabled;
        for (const char* action : {"scene_play", "scene_stop", "blackout", "identify", "scene_params"})
            if (control(action)->isEnabled())
                enabled << action;
        return enabled;
    }
    // Reads what reached the service for this phone, so a click that was refused in the dialog
    // adds nothing.
    std::vector<QJsonObject> controls() const { return controlsSentTo(service().server(), phone); }

    QString phoneConnection;
    QString phone;
    // Fixed for the length of a test, so a second announcement can describe the same devices with
    // other leases and actions.
    const QString hall = newCanonicalUuid();
    const QString stage = newCanonicalUuid();
};

TEST_F(InterconnectPhoneTest, DevicesFillTheComboAndTheButtonsFollowLeaseAndActions)
{
    EXPECT_TRUE(enabledActions().isEmpty()) << "no device yet";
    announce({device(hall, "Hall", true, {"scene_play", "scene_stop", "blackout", "scene_params"}),
              device(stage, "Stage", false, {"scene_play", "identify"})});
    EXPECT_EQ(combo()->itemText(0), "Hall · K1");
    EXPECT_EQ(combo()->itemText(1), "Stage · K1");
    EXPECT_EQ(enabledActions(), (QStringList{"scene_play", "scene_stop", "blackout", "scene_params"}))
        << "identify is not among the device's actions";
    EXPECT_EQ(control("scene_play")->text(), "播放场景");

    // Stage lists two actions but has no ready lease, so an action needs both conditions before
    // its button is enabled.
    combo()->setCurrentIndex(1);
    EXPECT_TRUE(enabledActions().isEmpty()) << "the lease is not ready";
    // Both devices change at once: had the choice fallen back to row 0, the enabled list would be
    // just "identify", Hall's new action.
    announce({device(hall, "Hall", true, {"identify"}), device(stage, "Stage", true, {"scene_play", "identify"})});
    EXPECT_EQ(combo()->currentIndex(), 1) << "the chosen device stays chosen";
    EXPECT_EQ(enabledActions(), (QStringList{"scene_play", "identify"}));
}

TEST_F(InterconnectPhoneTest, OnlyASceneNameInTheCardRootIsSent)
{
    announce({device(hall, "Hall", true, {"scene_play"})});
    auto* scene = namedChild<QLineEdit>(a.d(), "InterconnectSceneFile");
    // 117 + 4 characters make 121, one too many; dropping the first "x" below leaves 120, which is
    // accepted, so the limit lies at 120.
    const QString tooLong = QString(117, 'x') + ".bin";
    ASSERT_EQ(tooLong.size(), 121);
    for (const QString& name : {QString("a/b.bin"), QString("a\\b.bin"), QString("c:x.bin"), QString("a..b.bin"),
                                QString("x.bin.txt"), QString(""), QString("   "), tooLong}) {
        // Each refusal gives the same text, so the previous one must be cleared or it would pass
        // for the next name.
        a.d().findChild<QLabel*>("InterconnectStatus")->clear();
        scene->setText(name);
        control("scene_play")->click();
        EXPECT_EQ(a.status(), "请输入 SD 根目录中的合法 BIN 场景文件名。") << name.toStdString();
    }
    EXPECT_TRUE(isValidSceneFileName(tooLong.mid(1)));

    // One at a time: requests in flight together may reach the service in either order.
    for (const QString& name : {QString("SCENE.BIN"), QString("  scene.bin  ")}) {
        const std::size_t before = controls().size();
        scene->setText(name);
        control("scene_play")->click();
        ASSERT_TRUE(waitFor([&] { return controls().size() == before + 1; }));
    }
    // Counting after settle() also catches a command that a refused name might have sent late.
    settle();
    const std::vector<QJsonObject> sent = controls();
    ASSERT_EQ(sent.size(), 2u) << "the refused names sent nothing";
    EXPECT_EQ(sent.at(0).value("params").toObject(), (QJsonObject{{"name", "SCENE.BIN"}}));
    // The surrounding spaces are trimmed before sending, while the upper case of the first name is
    // kept.
    EXPECT_EQ(sent.at(1).value("params").toObject(), (QJsonObject{{"name", "scene.bin"}}));
    EXPECT_EQ(sent.at(1).value("device_id").toString(), hall);
    EXPECT_EQ(sent.at(1).value("action").toString(), "scene_play");
}

TEST_F(InterconnectPhoneTest, ParametersGoAsTheyStandAndOnlyTheSelectedConnectionsResultIsShown)
{
    announce({device(hall, "Hall", true, {"scene_params"})});
    auto* brightness = namedChild<QSpinBox>(a.d(), "InterconnectBrightness");
    auto* speed = namedChild<QSpinBox>(a.d(), "InterconnectSpeed");
    // QSpinBox clamps to its range: 140 becomes 100 and 10 becomes 25, so out-of-range percentages
    // cannot be entered.
    brightness->setValue(140);
    speed->setValue(10);
    EXPECT_EQ(brightness->value(), 100);
    EXPECT_EQ(speed->value(), 25);
    speed->setValue(100);

    control("scene_params")->click();
    ASSERT_TRUE(waitFor([&] { return controls().size() == 1; }));
    EXPECT_EQ(controls().at(0).value("params").toObject(),
              (QJsonObject{{"brightness_pct", 100}, {"speed_pct", 100}}));
    settle();

    // The phone's answer, after the request's own reply has come back.
    const QString commandId = controls().at(0).value("command_id").toString();
    ASSERT_EQ(answerControl(service().server(), phoneConnection, phone, commandId, "success", "done"), 200);
    ASSERT_TRUE(waitFor([&] { return a.status() == "指令结果：success · done"; })) << a.status().toStdString();

    // The controller still emits the signal for a result of another connection. Waiting for it
    // proves that the event was handled before the status is read; without the wait, an unchanged
    // status would prove nothing.
    QSignalSpy results(editor.controller.get(), &InterconnectController::commandResult);
    service().pushEvent(editor.c().endpointId(),
                        QJsonObject{{"type", "command.result"},
                                    {"connection_id", newCanonicalUuid()},
                                    {"payload", QJsonObject{{"command_id", newCanonicalUuid()},
                                                            {"status", "failed"},
                                                            {"detail", "elsewhere"}}}});
    ASSERT_TRUE(waitFor([&] { return results.count() == 1; }));
    EXPECT_EQ(a.status(), "指令结果：success · done");
}

} // namespace
} // namespace orvane::test
