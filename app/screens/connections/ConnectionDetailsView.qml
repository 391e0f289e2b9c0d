// Every known attribute of one connection as label and value rows, then its proxy chains as chips; selectable,
// changing nothing.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

SheetScaffold {
    id: sheet
    objectName: "connectionDetails"
    property var details: ({})

    ListView {
        objectName: "detailRows"
        clip: true
        model: sheet.details.rows || []
        footer: Item {
            width: ListView.view ? ListView.view.width : 0
            height: chips.height + 32
            PlainLabel {
                id: chainsLabel
                x: 16
                y: 16
                text: sheet.details.proxyChainsLabel || ""
            }
            Flow {
                id: chips
                objectName: "detailChains"
                x: chainsLabel.x + chainsLabel.width + 20
                y: 16
                width: parent.width - x - 16
                spacing: 8
                layoutDirection: Qt.RightToLeft
                Repeater {
                    model: sheet.details.chains || []
                    delegate: Button {
                        required property string modelData
                        flat: true
                        text: modelData
                    }
                }
            }
        }
        delegate: Item {
            required property var modelData
            width: ListView.view.width
            height: Math.max(label.implicitHeight, value.implicitHeight) + 24
            PlainLabel {
                id: label
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                text: modelData.label
            }
            TextEdit {
                id: value
                x: label.x + label.width + 16
                width: parent.width - x - 16
                anchors.verticalCenter: parent.verticalCenter
                horizontalAlignment: Text.AlignRight
                wrapMode: Text.Wrap
                readOnly: true
                selectByMouse: true
                text: modelData.value
                color: sheet.Material.foreground
            }
        }
    }
}
