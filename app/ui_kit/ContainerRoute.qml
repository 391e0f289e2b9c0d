// The open-container route of the narrow layout: the container grows from the row that opened it (`origin`, in
// the window's coordinates) to the whole window in 300 ms while the row's surface fades out and the content fades
// in, and shrinks back the same way when it closes. Surfaces in the scheme's surface colour, square corners, no
// elevation. Escape goes back without a result.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.Style
import Tarvolen.UiKit

Popup {
    id: popup
    objectName: "containerRoute"
    required property QtObject route
    property Item navigator
    property var content
    property var contentProperties: ({})
    property rect origin: Qt.rect(0, 0, 0, 0)
    property color surfaceColor: Material.background
    // 0 closed (the row), 1 open (the window).
    property real progress: 0
    readonly property Item contentItemCreated: scope.item
    readonly property Item container: box

    parent: Overlay.overlay
    x: 0
    y: Theme.windowTop
    width: parent ? parent.width : 0
    height: parent ? parent.height - Theme.windowTop : 0
    modal: true
    dim: false
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape
    background: null
    // The container's bounds follow the standard easing (0.4, 0, 0.2, 1); the fades are linear over the same span.
    enter: Transition {
        NumberAnimation { property: "progress"; from: 0; to: 1; duration: 300; easing.type: Easing.Linear }
    }
    exit: Transition {
        NumberAnimation { property: "progress"; from: 1; to: 0; duration: 300; easing.type: Easing.Linear }
    }

    contentItem: Item {
        id: layer
        property QtObject appRoute: popup.route
        // The popup's own Escape needs the focus inside it, which a dialog closed over it does not hand back: then
        // this leaves. Active only while the route is the top popup.
        Shortcut {
            sequences: [StandardKey.Cancel]
            enabled: popup.opened && !popup.activeFocus
            onActivated: popup.leave()
        }
        // A guard has a Back shortcut of its own (two would be ambiguous and neither would fire).
        Shortcut {
            sequences: [StandardKey.Back]
            enabled: popup.opened && scope.item !== null && PopGuards.guardOf(scope) === null
            onActivated: popup.leave()
        }
        MouseArea {
            anchors.fill: parent
            z: 1000
            acceptedButtons: Qt.BackButton
            onClicked: popup.leave()
        }
        readonly property real eased: SheetLayout.bezier(0.4, 0, 0.2, 1, Math.min(1, Math.max(0, popup.progress)))
        function mix(a, b) { return a + (b - a) * eased }

        Rectangle {
            id: box
            objectName: "containerBox"
            x: layer.mix(popup.origin.x, 0)
            y: layer.mix(popup.origin.y - Theme.windowTop, 0)
            width: layer.mix(popup.origin.width, layer.width)
            height: layer.mix(popup.origin.height, layer.height)
            color: popup.surfaceColor
            clip: true
            RouteContent {
                id: scope
                objectName: "containerContent"
                width: layer.width
                height: layer.height
                opacity: popup.progress
                type: SheetType.Page
                appRoute: popup.route
                content: popup.content
                contentProperties: popup.contentProperties
            }
            // The closed surface: the row's place in the surface colour, fading out.
            Rectangle {
                objectName: "containerClosedSurface"
                anchors.fill: parent
                color: popup.surfaceColor
                opacity: 1 - popup.progress
            }
        }
    }
    function leave() {
        const guard = PopGuards.guardOf(scope)
        if (guard) guard.requestPop()
        else popup.close()
    }
    Connections {
        target: popup.route
        function onFinished() { popup.close() }
    }
    onClosed: {
        if (popup.route) popup.route.dismiss()
    }
}
