// The one window's content: the bootstrap screen, the start-up error page or the root frame, as the shell says.
import QtQuick
// Qualified: Material's attached properties only; the controls are the application's style.
import QtQuick.Controls.Material as M
import QtQuick.Controls

Item {
    id: main
    required property QtObject shell
    // The bootstrap takes the light scheme of the brand colour; the root follows the theme settings.
    readonly property bool rooted: main.shell.view === "root" && rootState !== null
    M.Material.theme: rooted && rootState.dark ? M.Material.Dark : M.Material.Light
    M.Material.accent: rooted ? rootState.colors.primary : "#356FF6"
    M.Material.primary: rooted ? rootState.colors.primary : "#356FF6"
    M.Material.background: rooted ? rootState.colors.surface : "#F2F5FB"
    M.Material.foreground: rooted ? rootState.colors.onSurface : "#071021"

    Loader {
        id: page
        objectName: "page"
        anchors.fill: parent
        sourceComponent: main.shell.view === "bootstrap" ? bootstrap
                       : main.shell.view === "error" ? failure : rootFrame
    }

    Component {
        id: bootstrap
        BootstrapPage { status: main.shell.bootstrapStatus }
    }
    Component {
        id: failure
        StartupErrorPage { shell: main.shell }
    }
    Component {
        id: rootFrame
        RootFrame { shell: main.shell }
    }
}
