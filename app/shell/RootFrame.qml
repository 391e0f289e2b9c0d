// The root frame: the notice layer over the window frame, which stacks the title bar over a 40-pixel strip and
// the router. The theme follows the theme settings through the state module: the generated scheme of the
// brightness the theme mode picks, pure black applied on a dark one. Hovering resumes a paused rendering; Ctrl+W
// hides the window.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit
import Tarvolen.Style
import Tarvolen.State
import Tarvolen.Router

Page {
    id: frame
    objectName: "rootFrame"
    required property QtObject shell
    readonly property QtObject windowManager: shell.windowManager

    ProviderValue { id: themeSetting; name: "themeSettingProvider" }
    ProviderValue { id: systemBrightness; name: "systemBrightnessProvider" }
    readonly property bool dark: themeSetting.value !== undefined
                                 && (themeSetting.value.themeMode === "dark"
                                     || (themeSetting.value.themeMode === "system" && systemBrightness.value === "dark"))
    ProviderValue {
        id: scheme
        name: "genColorSchemeProvider"
        arg: [frame.dark ? "dark" : "light", null, false]
    }
    readonly property var colors: {
        const roles = scheme.value
        if (roles === undefined)
            return ({})
        const argb = v => Qt.rgba(((v >>> 16) & 255) / 255, ((v >>> 8) & 255) / 255, (v & 255) / 255,
                                  ((v >>> 24) & 255) / 255)
        const out = {}
        for (const name in roles)
            out[name] = argb(roles[name])
        if (frame.dark && themeSetting.value.pureBlack) {
            const c = out.surfaceContainer
            out.surfaceContainer = Qt.hsla(c.hslHue, c.hslSaturation, Math.max(0, c.hslLightness - 0.05), c.a)
            out.surface = Qt.rgba(0, 0, 0, 1)
        }
        return out
    }
    Binding { target: Theme; property: "colors"; value: frame.colors }
    Binding { target: Theme; property: "dark"; value: frame.dark }
    Binding { target: Theme; property: "windowTop"; value: 40 }
    background: Rectangle {
        objectName: "pageBackground"
        color: Theme.surface
    }

    HoverHandler {
        // Moves with no button held; a press alone does not move the point.
        onPointChanged: if (frame.windowManager && point.pressedButtons === Qt.NoButton) frame.windowManager.hovered()
    }
    Shortcut {
        sequence: "Ctrl+W"
        autoRepeat: true
        onActivated: if (frame.windowManager) frame.windowManager.closeWindowShortcut()
    }

    // Where the keyboard focus went by Tab, drawn over everything (routes and dialogs included): the style's
    // controls show no focus of their own.
    Rectangle {
        id: focusRing
        objectName: "focusRing"
        parent: Overlay.overlay
        z: 1000000
        readonly property Item target: frame.Window.activeFocusItem
        // A control says whether Tab brought its focus; a hand-drawn item has focus only by Tab.
        visible: target !== null && target.visible
                 && (target.visualFocus === true || (target.visualFocus === undefined && target.activeFocusOnTab))
        color: "transparent"
        border.color: Theme.primary
        border.width: 2
        radius: 6
        Accessible.ignored: true
        function follow() {
            if (!target || !parent) return
            const at = target.mapToItem(parent, 0, 0)
            x = at.x - 2
            y = at.y - 2
            width = target.width + 4
            height = target.height + 4
        }
        onTargetChanged: follow()
        onVisibleChanged: follow()
        // Lists scroll and routes slide under a focused control: the ring follows at a light pace.
        Timer {
            interval: 50
            repeat: true
            running: focusRing.visible
            onTriggered: focusRing.follow()
        }
    }

    NoticeOverlay {
        anchors.fill: parent
        notices: frame.shell.notices
        Item {
            objectName: "windowFrame"
            anchors.fill: parent
            Column {
                anchors.fill: parent
                Item { width: parent.width; height: 40 }
                Router {
                    objectName: "navigator"
                    width: parent.width
                    height: parent.height - 40
                    // Dialogs and sheets open over it (showAppDialog).
                    Component.onCompleted: AppDialogs.setRootNavigator(this)
                }
            }
            Loader {
                active: frame.windowManager !== null && frame.colors.surface !== undefined
                width: parent.width
                sourceComponent: WindowTitleBar {
                    manager: frame.windowManager
                    colors: frame.colors
                }
            }
        }
    }
}
