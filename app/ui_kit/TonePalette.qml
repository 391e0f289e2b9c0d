// Eleven tone cells (0, 10, ..., 100) of the hue and chroma, as many to a row as 40 per cell allows; the cell the
// tone rounds to carries a ring in the primary colour. toneTapped(tone) on a tap.
import QtQuick
import QtQuick.Controls
import Tarvolen.Style
import Tarvolen.UiKit

Flow {
    id: palette
    objectName: "tonePalette"
    property real hue: 0
    property real chroma: 0
    property real tone: 0
    // The ring's colour (the ambient scheme's primary).
    property color ringColor: Theme.primary
    signal toneTapped(real value)
    // Holds the colour maths (its static helpers).
    readonly property HctPickerState math: HctPickerState {}
    readonly property int columns: HctPickerState.swatchesPerRow(width)
    readonly property real cell: HctPickerState.swatchWidth(width)
    readonly property int selected: {
        const r = Math.sign(tone) * Math.round(Math.abs(tone))
        return isFinite(r) && r >= 0 && r <= 100 && r % 10 === 0 ? r : -1
    }
    spacing: 8

    Repeater {
        model: 11
        delegate: Rectangle {
            id: cellItem
            required property int index
            readonly property int toneValue: index * 10
            readonly property bool isSelected: palette.selected === toneValue
            objectName: "tone" + toneValue
            width: palette.cell
            height: palette.cell
            radius: 8
            color: HctPickerState.hctColor(palette.hue, palette.chroma, toneValue)
            Label {
                objectName: "toneLabel"
                anchors.centerIn: parent
                text: cellItem.toneValue
                font.pixelSize: 12
                font.weight: 600
                color: HctPickerState.swatchLabelColor(cellItem.toneValue)
            }
            Rectangle {
                objectName: "toneRing"
                visible: cellItem.isSelected
                anchors.fill: parent
                anchors.margins: -4
                radius: 12
                color: "transparent"
                border.width: 4
                border.color: palette.ringColor
            }
            TapHandler { onTapped: palette.toneTapped(cellItem.toneValue) }
        }
    }
}
