// Content shown as a full page over the window, inside a page scope; Escape goes back without a result, or asks the
// content's PopGuard when it holds the route. The mobile route slides up from the bottom, the desktop one fades in.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.Style
import Tarvolen.UiKit

Popup {
    id: page
    objectName: "pageRoute"
    required property QtObject route
    property Item navigator
    property var content
    property var contentProperties: ({})
    property bool mobileRoute: false
    readonly property Item contentItemCreated: scope.item
    readonly property Item guard: scope.item ? PopGuards.guardOf(scope) : null

    // The route sits on the window's overlay, outside the root frame's Material settings: it takes the root
    // scheme's from Theme (none set: Material's own).
    readonly property bool themed: Theme.colors.surface !== undefined
    Material.theme: themed && Theme.dark ? Material.Dark : Material.Light
    Material.background: themed ? Theme.colors.surface : undefined
    Material.foreground: themed ? Theme.colors.onSurface : undefined
    Material.accent: themed ? Theme.colors.primary : undefined
    Material.primary: themed ? Theme.colors.primary : undefined

    x: 0
    y: Theme.windowTop
    width: parent ? parent.width : 0
    height: parent ? parent.height - Theme.windowTop : 0
    modal: true
    // Escape reaches the route only when it holds the focus; opened over the window it takes it.
    focus: true
    // The page covers everything under it but the window's title bar, which stays undimmed.
    dim: false
    padding: 0
    closePolicy: guard ? Popup.NoAutoClose : Popup.CloseOnEscape
    function leave() {
        if (page.guard) page.guard.requestPop()
        else page.close()
    }
    enter: Transition {
        NumberAnimation { property: page.mobileRoute ? "y" : "opacity"; from: page.mobileRoute ? page.height : 0
                          to: page.mobileRoute ? 0 : 1; duration: 300; easing.type: Easing.OutCubic }
    }
    background: Rectangle { color: page.Material.background }
    contentItem: Item {
        property QtObject appRoute: page.route
        RouteContent {
            id: scope
            anchors.fill: parent
            type: SheetType.Page
            appRoute: page.route
            content: page.content
            contentProperties: page.contentProperties
        }
        // The popup's own Escape needs the focus inside it, which a dialog closed over the page does not hand
        // back: then this leaves. Active only while the route is the top popup (Qt's shortcut context skips
        // items under a modal popup).
        Shortcut {
            sequences: [StandardKey.Cancel]
            enabled: page.opened && (page.guard !== null || !page.activeFocus)
            onActivated: page.leave()
        }
        // A guard has a Back shortcut of its own (two would be ambiguous and neither would fire).
        Shortcut {
            sequences: [StandardKey.Back]
            enabled: page.opened && page.guard === null
            onActivated: page.leave()
        }
        MouseArea {
            anchors.fill: parent
            z: 1000
            acceptedButtons: Qt.BackButton
            onClicked: page.leave()
        }
    }
    Connections {
        target: page.route
        function onFinished() { page.close() }
    }
    onClosed: {
        if (page.route) page.route.dismiss()
    }
}
