// Eleven tone cells (0, 10, ..., 100) of the hue and chroma, as many to a row as 40 per cell allows; the cell the
// tone rounds to carries a ring in the primary colour. toneTapped(tone) on a tap.
import QtQuick
import QtQuick.Controls
import Tarvolen.Style
import Tarvolen.UiKit

Flow {
    id: tones
    objectName: "tonePalette"
    property real hue: 0
    property real chroma: 0
    property real tone: 0
    // The ring's colour (the ambient scheme's primary).
    property color ringColor: Theme.colors.primary !== undefined ? Theme.colors.primary : "#356FF6"
    signal toneTapped(real value)
    // The colour maths.
    HctPickerState { id: hctMath }
    readonly property int columns: hctMath.swatchesPerRow(width)
    readonly property real cell: hctMath.swatchWidth(width)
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
            readonly property bool isSelected: tones.selected === toneValue
            objectName: "tone" + toneValue
            width: tones.cell
            height: tones.cell
            radius: 8
            color: hctMath.hctColor(tones.hue, tones.chroma, toneValue)
            Label {
                objectName: "toneLabel"
                anchors.centerIn: parent
                text: cellItem.toneValue
                font.pixelSize: 12
                font.weight: 600
                color: hctMath.swatchLabelColor(cellItem.toneValue)
            }
            Rectangle {
                objectName: "toneRing"
                visible: cellItem.isSelected
                anchors.fill: parent
                anchors.margins: -4
                radius: 12
                color: "transparent"
                border.width: 4
                border.color: tones.ringColor
            }
            TapHandler { onTapped: tones.toneTapped(cellItem.toneValue) }
        }
    }
}
