import QtQuick
import Tarvolen.UiKit.Controls

// The ring of shares, animated from the previous list whenever a different list object arrives.
Item {
    id: root
    // Objects {value, color}.
    property var segments: []
    property int duration: 300
    property real textScale: 1
    property var previousSegments: []
    property real t: 0
    property int restarts: 0
    readonly property alias running: anim.running
    readonly property alias painter: painter
    property var _seen: null
    property bool _made: false

    Component.onCompleted: {
        _seen = segments
        previousSegments = segments
        _made = true
    }
    onSegmentsChanged: {
        if (!_made || segments === _seen)
            return
        previousSegments = _seen
        _seen = segments
        restarts++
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

    DonutChartPainter {
        id: painter
        anchors.fill: parent
        previousSegments: root.previousSegments
        segments: root.segments
        t: root.t
        textScale: root.textScale
    }
}
