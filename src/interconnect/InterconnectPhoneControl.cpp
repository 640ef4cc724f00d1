// The phone lamp control tab: the devices a phone announced, the enable rule of the five actions
// and the requests they send. The controller sends them and refuses what it must.

#include "interconnect/CloudInterconnectDialog.h"

#include "interconnect/InterconnectController.h"
#include "interconnect/InterconnectDialogText.h"

#include <QComboBox>
#include <QJsonArray>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

namespace orvane {

using interconnect_dialog::text;
using interconnect_dialog::tr_;

bool isValidSceneFileName(const QString& trimmedName)
{
    // The caller must trim first, since "a.bin " with a trailing blank fails the suffix test.
    // "Scene1.BIN" passes; "dir/a.bin", "C:a.bin" and "a..bin" are refused, so the name cannot
    // hold a path.
    return !trimmedName.isEmpty() && trimmedName.size() <= CloudInterconnectDialog::kMaxSceneNameLength
        && !trimmedName.contains(QLatin1Char('/')) && !trimmedName.contains(QLatin1Char('\\'))
        && !trimmedName.contains(QLatin1Char(':')) && !trimmedName.contains(QLatin1String(".."))
        && trimmedName.endsWith(QLatin1String(".bin"), Qt::CaseInsensitive);
}

void CloudInterconnectDialog::rebuildDeviceCombo(const QString& rememberedDeviceId)
{
    deviceCombo_->clear();
    for (const QJsonValue& value : controller_->devices()) {
        const QJsonObject device = value.toObject();
        // The whole device object is stored as item data, which applyControlRule and sendControl
        // read back. A remembered device that is gone leaves the combo box at its default choice.
        deviceCombo_->addItem(text(device, "label") + QStringLiteral(" · ") + text(device, "model"), device);
        if (!rememberedDeviceId.isEmpty() && text(device, "device_id") == rememberedDeviceId)
            deviceCombo_->setCurrentIndex(deviceCombo_->count() - 1);
    }
}

void CloudInterconnectDialog::applyControlRule()
{
    // Without a device the object is empty, so every button is disabled. Otherwise a button needs
    // the permission, a ready lease and its own action name, matched exactly, in the device's
    // list.
    const QJsonObject device = deviceCombo_->currentData().toJsonObject();
    const bool ready = controller_->connectionAllows(QStringLiteral("control"))
        && device.value(QLatin1String("lease_ready")) == QJsonValue(true);
    const QJsonArray actions = device.value(QLatin1String("actions")).toArray();
    for (QPushButton* button : controlButtons_)
        button->setEnabled(ready && actions.contains(button->property("controlAction").toString()));
}

void CloudInterconnectDialog::sendControl(const QString& action)
{
    if (!currentConnectionMatchesPeer())
        return;
    const QJsonObject device = deviceCombo_->currentData().toJsonObject();
    QJsonObject parameters;
    // Only these two actions carry parameters; any other is sent with an empty object. A bad scene
    // name stops here, before the controller is called.
    if (action == QLatin1String("scene_play")) {
        const QString name = sceneFileEdit_->text().trimmed();
        if (!isValidSceneFileName(name)) {
            showStatus(tr_("请输入 SD 根目录中的合法 BIN 场景文件名。"));
            return;
        }
        parameters.insert(QStringLiteral("name"), name);
    } else if (action == QLatin1String("scene_params")) {
        parameters.insert(QStringLiteral("brightness_pct"), brightnessSpin_->value());
        parameters.insert(QStringLiteral("speed_pct"), speedSpin_->value());
    }
    controller_->controlDevice(text(device, "device_id"), action, parameters);
}

} // namespace orvane
