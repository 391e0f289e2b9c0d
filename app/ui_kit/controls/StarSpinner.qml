import QtQuick
import Tarvolen.UiKit.Controls

// The busy indicator: a star turning once per 3 s while its points swell from 3 to 9 and back every 2 s. Its
// side is the smaller of the room it is given, the one given, or 32.
Item {
    id: root
    property real maxWidth: parent && parent.width > 0 ? parent.width : Infinity
    property real maxHeight: parent && parent.height > 0 ? parent.height : Infinity
    property color color: "#6750A4"
    property real points: 3
    readonly property real side: isFinite(maxWidth) && isFinite(maxHeight) ? Math.min(maxWidth, maxHeight)
                               : isFinite(maxWidth) ? maxWidth : isFinite(maxHeight) ? maxHeight : 32
    readonly property bool running: turning.running && swelling.running

    width: side
    height: side
    anchors.centerIn: parent

    RotationAnimation on rotation {
        id: turning
        from: 0
        to: 360
        duration: 3000
        loops: Animation.Infinite
    }
    SequentialAnimation on points {
        id: swelling
        loops: Animation.Infinite
        NumberAnimation {
            from: 3
            to: 9
            duration: 1000
            easing.type: Easing.BezierSpline
            easing.bezierCurve: [0.42, 0.0, 0.58, 1.0, 1, 1]
        }
        NumberAnimation {
            from: 9
            to: 3
            duration: 1000
            easing.type: Easing.BezierSpline
            easing.bezierCurve: [0.42, 0.0, 0.58, 1.0, 1, 1]
        }
    }

    StarShapeItem {
        anchors.fill: parent
        points: root.points
        color: root.color
    }
}
