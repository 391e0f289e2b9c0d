// The dashboard's side panel: 360 px wide and full height on the right, sliding in from the right edge in 220 ms;
// a tap on the barrier closes it. `closeThen` runs its action once the panel has gone.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Popup {
    id: panel
    property Component content
    property var afterClose: null
    readonly property Item host: parent
    readonly property Item loaded: body.item
    modal: true
    focus: true
    padding: 0
    width: Math.min(360, host ? host.width : 360)
    height: host ? host.height : 640
    x: host ? host.width - width : 0
    y: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: Rectangle { color: panel.Material.background }
    enter: Transition {
        NumberAnimation { property: "x"; from: panel.host ? panel.host.width : 0; to: panel.host ? panel.host.width - panel.width : 0; duration: 220; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "x"; to: panel.host ? panel.host.width : 0; duration: 220; easing.type: Easing.OutCubic }
    }

    function show(component) {
        content = component
        open()
    }
    function closeThen(action) {
        afterClose = action
        close()
    }
    onClosed: {
        const action = afterClose
        afterClose = null
        body.active = false
        content = null
        if (action) Qt.callLater(action)
    }
    onAboutToShow: body.active = true

    Loader {
        id: body
        anchors.fill: parent
        active: false
        sourceComponent: panel.content
    }
}
