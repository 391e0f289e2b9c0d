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
    // The page it opens for: the panel starts at that page's top, below the window's own title bar.
    property Item below: null
    property real top: 0
    readonly property Item loaded: body.item
    modal: true
    focus: true
    padding: 0
    width: Math.min(360, host ? host.width : 360)
    height: host ? host.height - top : 640
    x: host ? host.width - width : 0
    y: top
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: Rectangle { color: panel.Material.background }
    enter: Transition {
        NumberAnimation { property: "x"; from: panel.host ? panel.host.width : 0; to: panel.host ? panel.host.width - panel.width : 0; duration: 220; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "x"; to: panel.host ? panel.host.width : 0; duration: 220; easing.type: Easing.OutCubic }
    }

    function show(component) {
        top = below && host ? Math.max(0, below.mapToItem(host, 0, 0).y) : 0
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
