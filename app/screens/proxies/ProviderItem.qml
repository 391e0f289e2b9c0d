// One provider: its name, the time since its update and its entry count, its subscription usage, and the Upload
// button (and Sync for an HTTP provider, a spinner while it updates).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

Item {
    id: row
    objectName: "providerItem_" + (item.name || "")
    property var item: ({})
    signal uploadRequested()
    signal syncRequested()
    implicitHeight: content.height + 16

    Column {
        id: content
        x: 16
        y: 8
        width: parent.width - 32
        spacing: 4
        PlainLabel { objectName: "providerName"; text: row.item.name || ""; font.pixelSize: 16 }
        PlainLabel {
            objectName: "providerInfo"
            visible: text !== ""
            text: row.item.infoLine || ""
            font.pixelSize: 12
            color: row.Material.hintTextColor
        }
        Column {
            visible: !!row.item.hasUsage
            width: parent.width
            ProgressBar { width: parent.width; value: row.item.usage || 0 }
            PlainLabel { objectName: "providerUsage"; text: row.item.usageText || ""; font.pixelSize: 12 }
        }
        Flow {
            width: parent.width
            spacing: 8
            Button {
                objectName: "uploadButton"
                text: Messages.text("upload")
                onClicked: row.uploadRequested()
            }
            Button {
                objectName: "syncButton"
                visible: !!row.item.canSync && !row.item.updating
                text: Messages.text("sync")
                onClicked: row.syncRequested()
            }
            BusyIndicator {
                objectName: "syncSpinner"
                visible: !!row.item.canSync && !!row.item.updating
                running: visible
                width: 24
                height: 24
            }
        }
    }
}
