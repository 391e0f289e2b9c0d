// The one window's content: the bootstrap screen, the start-up error page or the root frame, as the shell says.
import QtQuick
// Qualified: Material's attached properties only; the controls are the application's style.
import QtQuick.Controls.Material as M
import QtQuick.Controls
import Tarvolen.Style

Item {
    id: main
    required property QtObject shell
    // The bootstrap takes the light scheme of the brand colour; the root follows the theme the root frame sets.
    readonly property bool rooted: main.shell.view === "root" && Theme.colors.surface !== undefined
    M.Material.theme: rooted && Theme.dark ? M.Material.Dark : M.Material.Light
    M.Material.accent: rooted ? Theme.colors.primary : "#356FF6"
    M.Material.primary: rooted ? Theme.colors.primary : "#356FF6"
    M.Material.background: rooted ? Theme.colors.surface : "#F2F5FB"
    M.Material.foreground: rooted ? Theme.colors.onSurface : "#071021"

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
