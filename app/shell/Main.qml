// The one window's content: the bootstrap screen, the start-up error page or the root frame, as the shell says.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Item {
    id: main
    required property QtObject shell
    Material.theme: Material.Light
    Material.accent: "#356FF6"
    Material.primary: "#356FF6"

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
