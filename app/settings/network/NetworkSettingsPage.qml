// The network page: the system proxy with its bypass list, then the TUN switch and stack.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.Controls as Controls
import Tarvolen.Settings.Network

Controls.SubPage {
    id: page
    objectName: "networkSettingsPage"
    title: Messages.text("network")
    readonly property Item rowList: column

    Flickable {
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: column.height
        Column {
            id: column
            objectName: "networkRows"
            width: parent.width
            Controls.ListSectionTitle { width: column.width; title: Messages.text("system") }
            SystemProxyItem { width: column.width }
            BypassDomainItem { width: column.width }
            Controls.ListSectionTitle { width: column.width; title: Messages.text("options") }
            TunItem { width: column.width }
            StackModeItem { width: column.width }
        }
    }
}
