// The shell chooser of "Copying environment variables": a bottom sheet with one row per shell in index order.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit

Popup {
    id: sheet
    property var shells: []
    property bool answered: false
    signal chosen(int index)
    signal dismissed()
    readonly property Item host: parent
    modal: true
    width: host ? Math.min(host.width, 560) : 360
    x: host ? (host.width - width) / 2 : 0
    y: host ? host.height - height : 0
    padding: 16
    background: Rectangle { radius: 28; color: sheet.Material.background }
    onAboutToShow: answered = false
    onClosed: if (!answered) dismissed()

    ColumnLayout {
        width: parent.width
        spacing: 4
        Label { text: Messages.text("copyEnvVar"); font.pixelSize: 22 }
        Repeater {
            objectName: "shellRows"
            model: sheet.shells
            delegate: ItemDelegate {
                objectName: "shellRow" + index
                Layout.fillWidth: true
                text: "⌨  " + modelData
                background: Rectangle { radius: 14; color: parent.hovered ? Qt.rgba(0.5, 0.5, 0.5, 0.12) : "transparent" }
                Label { anchors.right: parent.right; anchors.rightMargin: 12; anchors.verticalCenter: parent.verticalCenter; text: "⎘"; font.pixelSize: 19 }
                onClicked: {
                    sheet.answered = true
                    sheet.chosen(index)
                    sheet.close()
                }
            }
        }
    }
}
