import QtQuick
import Tarvolen.UiKit.Controls

// Plays its content's entrance once when made (300 ms, ease-in-out) through ScaleFadeIn; never again. With
// `play` false when made it shows the content at once.
Item {
    id: root
    default property alias content: fade.content
    property bool play: true
    property real progress: 0
    property int plays: 0

    implicitWidth: fade.implicitWidth
    implicitHeight: fade.implicitHeight

    Component.onCompleted: {
        if (!play) {
            progress = 1
            return
        }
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

    ScaleFadeIn {
        id: fade
        anchors.fill: parent
        progress: root.progress
    }
}
