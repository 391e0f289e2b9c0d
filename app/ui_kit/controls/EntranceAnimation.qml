import QtQuick

// Fades its content in over the first 30 % and grows it from 0.7 to full size, once (300 ms); never again.
Item {
    id: root
    default property alias content: holder.data
    property real progress: 0
    property int plays: 0

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Component.onCompleted: {
        plays++
        anim.start()
    }

    NumberAnimation {
        id: anim
        target: root
        property: "progress"
        from: 0
        to: 1
        duration: 300
        easing.type: Easing.BezierSpline
        easing.bezierCurve: [0.42, 0.0, 0.58, 1.0, 1, 1]
    }

    Item {
        id: holder
        anchors.fill: parent
        opacity: Math.min(1, root.progress / 0.3)
        scale: 0.7 + 0.3 * root.progress
    }
}
