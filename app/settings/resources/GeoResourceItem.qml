// One geodata file: its name, then (when it has a URL) the size and age line, the URL, and Edit with Sync, or a
// spinner in Sync's place while the file updates.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.Controls as Controls

ItemDelegate {
    id: root
    objectName: "geoResource_" + item.name
    property var item: ({})
    signal editRequested()
    signal syncRequested()
    topPadding: 12
    bottomPadding: 12
    leftPadding: 16
    rightPadding: 16
    hoverEnabled: true

    contentItem: Column {
        spacing: 4
        PlainLabel {
            objectName: "geoResourceTitle"
            width: parent.width
            text: root.item.name
            font.pixelSize: 16
        }
        Column {
            visible: root.item.hasUrl === true
            width: parent.width
            spacing: 4
            // Empty while read or when there is no file, but one line high so nothing jumps.
            PlainLabel {
                objectName: "geoFileLine"
                width: parent.width
                height: Controls.ControlsLogic.bodyMediumHeight
                text: root.item.fileLine
                font.pixelSize: 14
                elide: Text.ElideRight
            }
            PlainLabel {
                objectName: "geoUrl"
                width: parent.width
                text: root.item.url
                font.pixelSize: 14
                opacity: 0.8
                wrapMode: Text.WrapAnywhere
            }
            Row {
                spacing: 12
                Controls.PopupActionItem {
                    objectName: "geoEdit"
                    label: Messages.text("edit")
                    pressHandler: () => root.editRequested()
                }
                Controls.PopupActionItem {
                    objectName: "geoSync"
                    visible: root.item.updating !== true
                    label: Messages.text("sync")
                    pressHandler: () => root.syncRequested()
                }
                BusyIndicator {
                    objectName: "geoSpinner"
                    visible: root.item.updating === true
                    running: visible
                    width: 30
                    height: 30
                }
            }
        }
    }
}
