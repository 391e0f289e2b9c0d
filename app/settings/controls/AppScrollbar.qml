// The app's scrollbar: 6 thick with rounded ends, over the flickable it is attached to; thumb and track show
// while it scrolls unless asked to stay.
import QtQuick
import QtQuick.Controls
import Tarvolen.Style
import Tarvolen.Controls

ScrollBar {
    id: bar
    objectName: "appScrollbar"
    property bool thumbAlwaysVisible: false
    property bool trackAlwaysVisible: false
    padding: 0
    minimumSize: 0.05
    policy: thumbAlwaysVisible ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
    implicitWidth: orientation === Qt.Vertical ? 6 : 100
    implicitHeight: orientation === Qt.Vertical ? 100 : 6

    contentItem: Rectangle {
        objectName: "appScrollbarThumb"
        implicitWidth: 6
        implicitHeight: 6
        radius: 6
        color: ControlsLogic.role(Theme.colors, "onSurfaceVariant")
        opacity: bar.policy === ScrollBar.AlwaysOn || bar.active ? 0.6 : 0
        Behavior on opacity { NumberAnimation { duration: 150 } }
    }
    background: Rectangle {
        objectName: "appScrollbarTrack"
        implicitWidth: 6
        implicitHeight: 6
        radius: 6
        color: ControlsLogic.role(Theme.colors, "surfaceContainerHighest")
        opacity: bar.trackAlwaysVisible || bar.active ? 0.5 : 0
    }
}
