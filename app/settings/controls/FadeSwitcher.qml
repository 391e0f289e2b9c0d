// A cross-fade between contents: the new one fades in over the old one as it fades out (300 ms), both centred.
// `key` tells a new content from the same one: the same component under the same key changes nothing.
import QtQuick

Item {
    id: root
    objectName: "fadeSwitcher"
    property Component sourceComponent
    property var key
    readonly property Item item: shown.item
    readonly property bool running: fade.running

    implicitWidth: shown.implicitWidth
    implicitHeight: shown.implicitHeight

    property var _shownKey
    // Key and content may change in either order within one update: swap once both have settled.
    onKeyChanged: Qt.callLater(_swap)
    onSourceComponentChanged: Qt.callLater(_swap)
    function _swap() {
        if (_shownKey === key && shown.sourceComponent === sourceComponent)
            return
        _shownKey = key
        if (!shown.item) {
            shown.sourceComponent = sourceComponent
            return
        }
        fade.stop()
        leaving.sourceComponent = shown.sourceComponent
        shown.sourceComponent = sourceComponent
        fade.restart()
    }
    Component.onCompleted: {
        _shownKey = key
        shown.sourceComponent = sourceComponent
    }

    Loader {
        id: leaving
        objectName: "fadeSwitcherLeaving"
        anchors.centerIn: parent
        visible: status === Loader.Ready
    }
    Loader {
        id: shown
        objectName: "fadeSwitcherCurrent"
        anchors.centerIn: parent
    }
    ParallelAnimation {
        id: fade
        NumberAnimation {
            target: shown; property: "opacity"; from: 0; to: 1; duration: 300
            easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
        }
        NumberAnimation {
            target: leaving; property: "opacity"; from: 1; to: 0; duration: 300
            easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 1, 1, 1, 1]
        }
        onFinished: {
            leaving.sourceComponent = null
            leaving.opacity = 1
        }
    }
}
