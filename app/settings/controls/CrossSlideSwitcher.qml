// Two contents, one shown: the second comes in from one width to the right while fading in and the first leaves
// one width to the left while fading out (250 ms; first linear, second ease-out). Made with the second shown it
// shows it at once; a change back midway runs back from where it is. The one below takes no input.
import QtQuick
import Tarvolen.UiKit.Controls as Kit

Item {
    id: root
    objectName: "crossSlideSwitcher"
    property Component first
    property Component second
    property bool showSecond: false
    // The controller: 0 shows the first, 1 the second.
    property real t: 0
    readonly property bool forward: anim.running ? anim.to === 1 : t === 1
    property bool _made: false
    clip: true

    implicitWidth: t < 0.5 ? firstLoader.implicitWidth : secondLoader.implicitWidth
    implicitHeight: firstLoader.implicitHeight + (secondLoader.implicitHeight - firstLoader.implicitHeight) * t

    Kit.CurveInterval { id: easeOut; bezier: [0.0, 0.0, 0.58, 1.0] }

    Component.onCompleted: {
        t = showSecond ? 1 : 0
        _made = true
    }
    onShowSecondChanged: {
        if (!_made)
            return
        anim.stop()
        anim.to = showSecond ? 1 : 0
        anim.duration = Math.round(250 * Math.abs(anim.to - t))
        anim.start()
    }
    NumberAnimation { id: anim; target: root; property: "t" }

    Loader {
        id: firstLoader
        objectName: "crossSlideFirst"
        width: root.width
        sourceComponent: root.first
        readonly property real value: 1 - root.t
        opacity: value
        x: -root.width * (1 - value)
        z: root.forward ? 0 : 1
        enabled: !root.forward
        visible: value > 0
    }
    Loader {
        id: secondLoader
        objectName: "crossSlideSecond"
        width: root.width
        sourceComponent: root.second
        readonly property real value: easeOut.at(root.t)
        opacity: value
        x: root.width * (1 - value)
        z: root.forward ? 1 : 0
        enabled: root.forward
        visible: value > 0
    }
}
