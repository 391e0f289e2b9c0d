// The chroma slider: 0 to 150 (the given chroma held to that) over the chroma track of the hue; the thumb has the
// colour of the unheld chroma. chromaMoved(chroma) while dragging.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit

Slider {
    id: slider
    objectName: "chromaSlider"
    property real hue: 0
    property real chroma: 0
    signal chromaMoved(real value)
    // The colour maths.
    HctPickerState { id: hctMath }
    from: 0
    to: 150
    value: Math.max(0, Math.min(150, chroma))
    padding: 0
    implicitHeight: 48
    onMoved: chromaMoved(value)
    background: HctTrack {
        objectName: "chromaTrack"
        kind: "chroma"
        hue: slider.hue
        width: slider.availableWidth
        height: slider.availableHeight
        trackHeight: 24
    }
    handle: Rectangle {
        objectName: "chromaThumb"
        x: slider.visualPosition * (slider.availableWidth - width)
        y: (slider.availableHeight - height) / 2
        width: 6
        height: 48
        radius: 3
        color: hctMath.hctColor(slider.hue, slider.chroma, 80)
    }
}
