// Content that changes in place: the old content fades out, then the new fades in with a slight scale-up
// (300 ms in all), aligned at the start and centred vertically. `key` tells a new content from the same one.
import QtQuick

Item {
    id: root
    objectName: "fadeThroughSwitcher"
    property Component sourceComponent
    property var key
    readonly property Item item: shown.item
    property real fadeOut: 1
    property real fadeIn: 1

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
        leaving.sourceComponent = shown.sourceComponent
        shown.sourceComponent = sourceComponent
        through.restart()
    }
    Component.onCompleted: {
        _shownKey = key
        shown.sourceComponent = sourceComponent
    }

    Loader {
        id: leaving
        anchors.verticalCenter: parent.verticalCenter
        opacity: root.fadeOut
        visible: status === Loader.Ready && root.fadeOut > 0
    }
    Loader {
        id: shown
        objectName: "fadeThroughCurrent"
        anchors.verticalCenter: parent.verticalCenter
        opacity: root.fadeIn
        scale: 0.92 + 0.08 * root.fadeIn
        transformOrigin: Item.Left
    }
    SequentialAnimation {
        id: through
        PropertyAction { target: root; property: "fadeIn"; value: 0 }
        NumberAnimation { target: root; property: "fadeOut"; from: 1; to: 0; duration: 90; easing.type: Easing.InCubic }
        NumberAnimation { target: root; property: "fadeIn"; from: 0; to: 1; duration: 210; easing.type: Easing.OutCubic }
        ScriptAction { script: leaving.sourceComponent = null }
    }
}
