// Content that pops in: each new content turns from 72 degrees before upright, fades from 0.6 and grows from 0
// about its centre (300 ms, overshooting), while the old one shrinks away.
import QtQuick
import Tarvolen.UiKit.Controls as Kit

Item {
    id: root
    objectName: "popSwitcher"
    property Component sourceComponent
    property var key
    property real value: 1
    readonly property Item item: current.item
    implicitWidth: current.implicitWidth
    implicitHeight: current.implicitHeight

    Kit.CurveInterval { id: inCurve; bezier: [0.175, 0.885, 0.32, 1.275] }
    Kit.CurveInterval { id: outCurve; bezier: [0.6, -0.28, 0.735, 0.045] }

    property var _shownKey
    // Key and content may change in either order within one update: swap once both have settled.
    onKeyChanged: Qt.callLater(_swap)
    onSourceComponentChanged: Qt.callLater(_swap)
    function _swap() {
        if (_shownKey === key && current.sourceComponent === sourceComponent)
            return
        _shownKey = key
        if (!current.item) {
            current.sourceComponent = sourceComponent
            return
        }
        old.sourceComponent = current.sourceComponent
        current.sourceComponent = sourceComponent
        value = 0
        pop.restart()
    }
    Component.onCompleted: {
        _shownKey = key
        current.sourceComponent = sourceComponent
    }

    Loader {
        id: old
        anchors.centerIn: parent
        readonly property real v: 1 - outCurve.at(root.value)
        visible: status === Loader.Ready && root.value < 1
        scale: v
        opacity: 0.6 + 0.4 * v
        rotation: -72 * (1 - v)
    }
    Loader {
        id: current
        objectName: "popCurrent"
        anchors.centerIn: parent
        readonly property real v: inCurve.at(root.value)
        scale: v
        opacity: 0.6 + 0.4 * v
        rotation: -72 * (1 - v)
    }
    NumberAnimation {
        id: pop
        target: root
        property: "value"
        from: 0
        to: 1
        duration: 300
        onFinished: old.sourceComponent = null
    }
}
