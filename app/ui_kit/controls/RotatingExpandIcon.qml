import QtQuick

// The expand arrow that turns half a turn when its section opens (200 ms), already turned when made expanded.
Item {
    id: root
    property bool expanded: false
    property color color: "#49454F"
    // 0 (pointing down) to 0.5 turns (pointing up).
    property real turn: 0
    readonly property alias running: anim.running
    property bool _made: false

    implicitWidth: 24
    implicitHeight: 24

    Component.onCompleted: {
        if (expanded)
            turn = 0.5
        _made = true
    }
    onExpandedChanged: {
        if (!_made)
            return
        anim.stop()
        anim.to = expanded ? 0.5 : 0
        anim.duration = Math.round(200 * Math.abs(anim.to - turn) / 0.5)
        anim.start()
    }

    NumberAnimation {
        id: anim
        target: root
        property: "turn"
        easing.type: Easing.BezierSpline
        easing.bezierCurve: [0.4, 0.0, 0.2, 1.0, 1, 1]
    }

    Canvas {
        id: arrow
        anchors.fill: parent
        rotation: root.turn * 360
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.strokeStyle = root.color
            ctx.lineWidth = 2
            ctx.beginPath()
            ctx.moveTo(width * 0.3, height * 0.4)
            ctx.lineTo(width * 0.5, height * 0.6)
            ctx.lineTo(width * 0.7, height * 0.4)
            ctx.stroke()
        }
    }
}
