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
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    modal: true
    // Escape reaches the route only when it holds the focus; opened over the window it takes it.
    focus: true
    padding: 0
    closePolicy: guard ? Popup.NoAutoClose : Popup.CloseOnEscape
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
        Shortcut {
            sequences: [StandardKey.Cancel]
            enabled: page.guard !== null && page.opened
            onActivated: page.guard.requestPop()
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
