// How much memory the application and the core use together, sampled every 2 s; a tap asks the core to free
// memory.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.Controls
import Tarvolen.Screens.Connections

Item {
    id: root
    objectName: "memoryCard"
    readonly property MemoryCardState cardState: memory
    implicitHeight: ControlsLogic.dashboardCardHeight(1)
    MemoryCardState { id: memory }
    Component.onCompleted: memory.start()

    CommonCard {
        anchors.fill: parent
        pressHandler: function () { memory.tap() }
        headerLabel: Messages.text("memoryInfo")
        headerIcon: "\u25A6"
        Item {
            width: parent.width
            height: root.height - 56
            Row {
                objectName: "memoryValue"
                x: 16
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 16
                spacing: 8
                PlainLabel { text: memory.value; font.pixelSize: 15 }
                PlainLabel { text: memory.unit; font.pixelSize: 15; opacity: 0.6 }
            }
        }
    }
}
