// The five hotkey actions with their bindings; a tap opens the recorder for that action.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Screens.Connections

PageScaffold {
    id: page
    objectName: "hotkeyManagementPage"
    title: Messages.text("hotkeyManagement")
    HotkeyListState { id: hotkeys }

    ListView {
        objectName: "hotkeyList"
        anchors.fill: parent
        model: hotkeys.rows
        delegate: ItemDelegate {
            required property var modelData
            width: ListView.view.width
            onClicked: hotkeys.edit(modelData.action)
            contentItem: Column {
                PlainLabel { text: modelData.title }
                PlainLabel {
                    objectName: "hotkeyBinding"
                    text: modelData.binding
                    color: page.Material.accent
                    font.pixelSize: 14
                }
            }
        }
    }
}
