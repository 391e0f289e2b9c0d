// The failures of an update-all: one row per provider (its name and the error), at most 200 high, and Confirm.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Controls

AppDialog {
    id: dialog
    objectName: "updateFailuresDialog"
    property var rows: []
    signal popRequested(var result)
    title: Messages.text("tip")
    actions: [
        Button {
            objectName: "confirmButton"
            text: Messages.text("confirm")
            flat: true
            onClicked: dialog.popRequested(true)
        }
    ]
    ListView {
        objectName: "failureList"
        width: dialog.innerWidth
        height: Math.min(200, contentHeight)
        clip: true
        model: dialog.rows
        delegate: Column {
            required property var modelData
            required property int index
            width: ListView.view.width
            Rectangle { visible: index > 0; width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
            Row {
                spacing: 12
                Label { text: "\u26a0"; color: dialog.Material.color(Material.Red); anchors.verticalCenter: parent.verticalCenter }
                Column {
                    PlainLabel { objectName: "failureLabel"; text: modelData.label; font.pixelSize: 15 }
                    PlainLabel { objectName: "failureMessage"; text: modelData.message; font.pixelSize: 12; wrapMode: Text.Wrap }
                }
            }
        }
    }
}
