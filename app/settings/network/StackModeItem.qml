// The TUN stack; the other TUN fields stay as they are.
import QtQuick
import Tarvolen.UiKit

OptionSettingItem {
    objectName: "stackModeItem"
    provider: "patchVexloConfigProvider"
    path: "tun.stack"
    options: ["gvisor", "system", "mixed"]
    title: Messages.text("stackMode")
}
