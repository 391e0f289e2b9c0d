// The hue slider: 0 to 360 over the painted hue track, a 6 x 48 bar thumb in HCT(hue, 100, 80); moved(hue) while
// dragging.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit

Slider {
    id: slider
    objectName: "hueSlider"
    property real hue: 0
    signal hueMoved(real value)
    // The colour maths.
    HctPickerState { id: hctMath }
    from: 0
    to: 360
    value: hue
    padding: 0
    implicitHeight: 48
    onMoved: hueMoved(value)
    background: HctTrack {
        objectName: "hueTrack"
        kind: "hue"
        width: slider.availableWidth
        height: slider.availableHeight
        trackHeight: 24
    }
    handle: Rectangle {
        objectName: "hueThumb"
        x: slider.visualPosition * (slider.availableWidth - width)
        y: (slider.availableHeight - height) / 2
        width: 6
        height: 48
        radius: 3
        color: hctMath.hctColor(slider.hue, 100, 80)
    }
}
