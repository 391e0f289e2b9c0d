// The HCT colour picker: hue slider, chroma slider, tone swatches and a preview of the colour it edits.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

Column {
    id: picker
    objectName: "hctColorPicker"
    // The observable colour edited (a ColorValue owned by the caller).
    required property ColorValue target
    readonly property HctPickerState hct: pickerState
    spacing: 0

    HctPickerState {
        id: pickerState
        target: picker.target
    }

    Slider {
        id: hueSlider
        objectName: "hueSlider"
        width: picker.width
        from: 0
        to: 360
        value: pickerState.hue
        onMoved: pickerState.hue = value
        handle: Rectangle {
            x: hueSlider.leftPadding + hueSlider.visualPosition * (hueSlider.availableWidth - width)
            y: hueSlider.topPadding + hueSlider.availableHeight / 2 - height / 2
            width: 20; height: 20; radius: 10
            color: pickerState.hueThumbColor
            border.color: Qt.rgba(0, 0, 0, 0.2)
        }
    }
    Item { width: 1; height: 16 }
    Slider {
        id: chromaSlider
        objectName: "chromaSlider"
        width: picker.width
        from: 0
        to: 10
        value: pickerState.shownChroma
        onMoved: pickerState.chroma = value
        handle: Rectangle {
            x: chromaSlider.leftPadding + chromaSlider.visualPosition * (chromaSlider.availableWidth - width)
            y: chromaSlider.topPadding + chromaSlider.availableHeight / 2 - height / 2
            width: 20; height: 20; radius: 10
            color: pickerState.chromaColor
            border.color: Qt.rgba(0, 0, 0, 0.2)
        }
    }
    Item { width: 1; height: 28 }
    Flow {
        id: tones
        objectName: "toneSwatches"
        width: picker.width
        spacing: 8
        Repeater {
            model: 11
            delegate: Rectangle {
                required property int index
                readonly property int toneValue: index * 10
                objectName: "tone" + toneValue
                width: pickerState.swatchWidth(tones.width)
                height: 32
                radius: 8
                color: pickerState.hctColor(pickerState.hue, pickerState.chroma, toneValue)
                border.width: pickerState.selectedTone === toneValue ? 3 : 0
                border.color: picker.Material.accent
                Label {
                    anchors.centerIn: parent
                    text: parent.toneValue
                    font.pixelSize: 12
                    font.weight: 600
                    color: pickerState.swatchLabelColor(parent.toneValue)
                }
                TapHandler { onTapped: pickerState.tone = parent.toneValue }
            }
        }
    }
    Item { width: 1; height: 16 }
    Label {
        objectName: "previewHeader"
        text: Messages.text("preview")
        font.pixelSize: 16
        font.weight: Font.Medium
    }
    Item { width: 1; height: 8 }
    Rectangle {
        objectName: "previewSwatch"
        width: picker.width
        height: 48
        radius: 12
        color: picker.target ? picker.target.color : "transparent"
    }
}
