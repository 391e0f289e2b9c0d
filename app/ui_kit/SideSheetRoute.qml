// The side sheet: a panel as wide as its content (up to maxPanelWidth) and as high as the window, sliding in from
// the right edge in 300 ms and out in 200 ms (cubic 0, 0, 0, 1), over a barrier of black at 54 % faded in with an
// ease curve; the page behind may be blurred (sigma 5). The barrier closes it without a result.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Qt5Compat.GraphicalEffects
import Tarvolen.Style
import Tarvolen.UiKit

Popup {
    id: popup
    objectName: "sideSheetRoute"
    required property QtObject route
    // What the sheet is shown over (blurred when asked).
    property Item navigator
    property var content
    property var contentProperties: ({})
    property real maxPanelWidth: 360
    property bool blur: false
    property color panelColor: Material.background
    // 0 closed, 1 open.
    property real progress: 0
    readonly property Item panel: panelItem
    readonly property Item contentItemCreated: scope.item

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
    enter: Transition {
        NumberAnimation {
            property: "progress"; from: 0; to: 1; duration: 300
            easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0, 1, 1, 1]
        }
    }
    exit: Transition {
        NumberAnimation {
            property: "progress"; from: 1; to: 0; duration: 200
            easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0, 1, 1, 1]
        }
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

        ShaderEffectSource {
            id: behind
            visible: false
            sourceItem: popup.blur ? popup.navigator : null
            live: true
            hideSource: false
        }
        GaussianBlur {
            objectName: "sideSheetBlur"
            visible: popup.blur
            anchors.fill: parent
            source: behind
            radius: 10
            samples: 21
            deviation: 5
            opacity: popup.progress
        }
        Rectangle {
            objectName: "sideSheetBarrier"
            anchors.fill: parent
            color: "black"
            // Faded in with the ease curve (cubic 0.25, 0.1, 0.25, 1).
            opacity: 0.54 * SheetLayout.bezier(0.25, 0.1, 0.25, 1, Math.min(1, Math.max(0, popup.progress)))
            Accessible.name: "Dismiss"
            TapHandler { onTapped: popup.close() }
        }
        Rectangle {
            id: panelItem
            objectName: "SideSheet child"
            readonly property real panelWidth: SheetLayout.panelWidth(scope.implicitWidth, popup.maxPanelWidth)
            x: SheetLayout.panelX(layer.width, panelWidth, popup.progress)
            y: 0
            width: panelWidth
            height: layer.height
            color: popup.panelColor
            RouteContent {
                id: scope
                anchors.fill: parent
                type: SheetType.SideSheet
                appRoute: popup.route
                content: popup.content
                contentProperties: popup.contentProperties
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
