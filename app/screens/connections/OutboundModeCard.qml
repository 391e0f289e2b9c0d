// The outbound mode: a radio list of rule, global and direct under a header (two rows high), or, segmented, a
// sliding choice filling the card with a bar in the mode's colour (one row high).
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.Style
import Tarvolen.Controls
import Tarvolen.Screens.Connections

Item {
    id: root
    objectName: segmented ? "outboundModeV2Card" : "outboundModeCard"
    property bool segmented: false
    readonly property SwitchCardsState cardState: modes
    readonly property var modeNames: ["rule", "global", "direct"]
    implicitHeight: ControlsLogic.dashboardCardHeight(segmented ? 1 : 2)
    SwitchCardsState { id: modes }

    function thumbColor(mode) {
        const c = Theme.colors
        if (mode === "global") return Theme.primaryContainer
        if (mode === "direct") return c.tertiaryContainer !== undefined ? c.tertiaryContainer : "#FFD8E4"
        return c.secondaryContainer !== undefined ? c.secondaryContainer : "#D8E2FF"
    }

    CommonCard {
        anchors.fill: parent
        headerLabel: root.segmented ? "" : Messages.text("outboundMode")
        headerIcon: "\u2442"
        Column {
            width: parent.width
            visible: !root.segmented
            Repeater {
                model: root.modeNames
                delegate: RadioDelegate {
                    required property string modelData
                    objectName: "mode_" + modelData
                    width: parent.width
                    height: Math.min((root.height - 56) / 3, 20 + 16)
                    text: Messages.text(modelData)
                    checked: modes.mode === modelData
                    onToggled: if (checked) modes.setMode(modelData)
                }
            }
        }
        Item {
            visible: root.segmented
            width: parent.width
            height: root.segmented ? root.height : 0
            Row {
                id: segments
                x: 4
                y: 4
                width: parent.width - 8
                height: parent.height - 8 - 8
                Repeater {
                    model: root.modeNames
                    delegate: Button {
                        required property string modelData
                        objectName: "segment_" + modelData
                        width: segments.width / 3
                        height: segments.height
                        flat: modes.mode !== modelData
                        text: Messages.text(modelData)
                        onClicked: modes.setMode(modelData)
                    }
                }
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 8
                color: root.thumbColor(modes.mode)
                opacity: 0.5
            }
        }
    }
}
