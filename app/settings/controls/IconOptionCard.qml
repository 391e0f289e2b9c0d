// A plain card standing for one choice: a centred row of an icon glyph, a gap of 8 and the label, either of which
// shrinks when the card is narrow.
import QtQuick
import QtQuick.Controls
import Tarvolen.Controls

CommonCard {
    id: root
    objectName: "iconOptionCard"
    property string label
    property string icon
    property bool selected: false
    // The tap (a function).
    property var tapHandler: null
    isSelected: selected
    pressHandler: tapHandler
    insets: 12
    Item {
        width: root.width - 24
        height: Math.max(glyph.implicitHeight, labelText.implicitHeight)
        Row {
            id: row
            readonly property real room: parent.width
            readonly property real wanted: glyph.implicitWidth + 8 + labelText.implicitWidth
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8
            Text {
                id: glyph
                objectName: "iconOptionGlyph"
                visible: root.icon !== ""
                width: Math.min(implicitWidth, row.room)
                clip: true
                text: root.icon
                font.family: ControlsLogic.iconFamily
                font.pixelSize: 18
                color: root.foreground
            }
            Label {
                id: labelText
                objectName: "iconOptionLabel"
                width: Math.min(implicitWidth, Math.max(0, row.room - (glyph.visible ? glyph.width + 8 : 0)))
                text: root.label
                elide: Text.ElideRight
                font.pixelSize: 14
                color: root.foreground
            }
        }
    }
}
