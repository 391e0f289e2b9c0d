// The HCT colour picker: hue slider, chroma slider, tone palette and a preview of the colour it edits. The
// preview is the owner's `preview` component (given `seedColor`), a plain swatch of the colour without one.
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
    property Component preview: null
    spacing: 0

    HctPickerState {
        id: pickerState
        target: picker.target
    }

    HueSlider {
        width: picker.width
        hue: pickerState.hue
        onHueMoved: v => pickerState.hue = v
    }
    Item { width: 1; height: 16 }
    ChromaSlider {
        width: picker.width
        hue: pickerState.hue
        chroma: pickerState.chroma
        onChromaMoved: v => pickerState.chroma = v
    }
    Item { width: 1; height: 28 }
    TonePalette {
        objectName: "toneSwatches"
        width: picker.width
        hue: pickerState.hue
        chroma: pickerState.chroma
        tone: pickerState.tone
        onToneTapped: v => pickerState.tone = v
    }
    Item { width: 1; height: 16 }
    Label {
        objectName: "previewHeader"
        text: Messages.text("preview")
        font.pixelSize: 16
        font.weight: Font.Medium
    }
    Item { width: 1; height: 8 }
    Loader {
        id: previewLoader
        width: picker.width
        sourceComponent: picker.preview !== null ? picker.preview : plainPreview
        Binding {
            target: previewLoader.item
            when: picker.preview !== null && previewLoader.item !== null
            property: "seedColor"
            value: picker.target ? picker.target.argb : undefined
        }
    }
    Component {
        id: plainPreview
        Rectangle {
            objectName: "previewSwatch"
            height: 48
            radius: 12
            color: picker.target ? picker.target.color : "transparent"
        }
    }
}
