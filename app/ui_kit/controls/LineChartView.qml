import QtQuick
import Tarvolen.UiKit.Controls

// The speed line: points normalised per axis, animated from the previous ones when a different list arrives.
Item {
    id: root
    // Objects {x, y}.
    property var points: []
    property color lineColor: "#6750A4"
    property int duration: 0
    property bool fill: true
    property var previousNormalized: []
    property var normalized: []
    property real t: 1
    property var _seen: null
    property bool _made: false

    Component.onCompleted: {
        _seen = points
        normalized = painter.normalize(points)
        previousNormalized = normalized
        _made = true
    }
    onPointsChanged: {
        if (!_made || points === _seen)
            return
        _seen = points
        previousNormalized = normalized
        normalized = painter.normalize(points)
        t = 0
        anim.restart()
    }

    NumberAnimation {
        id: anim
        target: root
        property: "t"
        from: 0
        to: 1
        duration: root.duration
    }

    LineChartPainter {
        id: painter
        anchors.fill: parent
        previousPoints: root.previousNormalized
        points: root.normalized
        t: root.t
        color: root.lineColor
    }
}
