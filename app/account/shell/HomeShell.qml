// The application's home view: the gate shows the sign-in page while nobody is signed in, the recovery view when
// a stored sign-in could not be read, a blank surface while that is still being checked, and otherwise the main
// navigation around the page host — a bottom bar up to 600 px, else a side rail (Home, Plans, Mine) with the
// settings button. The router asks hasPage and switchToPage of it as of the home screen. Inside the gate, a
// PopGuard holds the shell's route.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Account.Shell

Item {
    id: shell
    objectName: "homeShell"
    // The page host (the home pager), made when the gate lets the shell in.
    property Component pageHost: null
    readonly property AuthGateState gate: gate
    readonly property ShellNavigationState navigation: navigation
    readonly property Item host: content.item && content.item.host !== undefined ? content.item.host : null

    AuthGateState { id: gate }
    ShellNavigationState { id: navigation }

    // While the gate holds the window, every label stays with it: no page is reachable without a session.
    function hasPage(label) { return shell.host ? shell.host.hasPage(label) : true }
    function switchToPage(label) { if (shell.host) shell.host.switchToPage(label) }
    // The root frame's page background (the theme's surface) shows through the gate's views and the shell.
    Loader {
        id: content
        anchors.fill: parent
        sourceComponent: gate.view === "shell" ? navigationLayout
                       : gate.view === "signIn" ? signIn
                       : gate.view === "recovery" ? recovery : blank
    }

    Component {
        id: blank
        Item { objectName: "gateBlank" }
    }
    Component {
        id: signIn
        PanelSignInPage { gate: shell.gate }
    }
    Component {
        id: recovery
        SessionRecoveryView {}
    }

    Component {
        id: navigationLayout
        // The shell's route is never popped directly: a back request closes a page pushed inside the current
        // page, else runs the window's close handling (which never lets the guard pop the shell).
        PopGuard {
            readonly property Item host: layout.host
            focus: true
            handler: function(context) {
                const host = layout.host
                const inner = host !== null && host.canGoBackInCurrentPage !== undefined && host.canGoBackInCurrentPage()
                if (inner)
                    host.backInCurrentPage()
                return navigation.handleShellBack(inner)
            }
            Item {
                id: layout
                objectName: "navigationLayout"
                anchors.fill: parent
                readonly property Item host: hostLoader.item

                // The side panel on wider layouts.
                Rectangle {
                    id: side
                    objectName: "sideRail"
                    visible: !navigation.mobile
                    width: visible ? 96 : 0
                    height: parent.height
                    color: "transparent"
                    ColumnLayout {
                        anchors.fill: parent
                        spacing: 0
                        Item { Layout.preferredHeight: 10 }
                        Label {
                            Layout.alignment: Qt.AlignHCenter
                            text: "◆"
                            font.pixelSize: 24
                            color: layout.Material.accent
                        }
                        Item { Layout.preferredHeight: 12 }
                        ColumnLayout {
                            Layout.fillHeight: true
                            Layout.fillWidth: true
                            spacing: 6
                            Repeater {
                                model: navigation.railItems
                                delegate: ToolButton {
                                    required property var modelData
                                    required property int index
                                    objectName: "railDestination_" + modelData.label
                                    readonly property bool selected: index === navigation.railIndex
                                    Layout.alignment: Qt.AlignHCenter
                                    Layout.preferredWidth: 80
                                    checkable: false
                                    checked: selected
                                    display: AbstractButton.TextUnderIcon
                                    text: (selected ? modelData.selectedIcon : modelData.icon) + "\n" + modelData.text
                                    Accessible.name: modelData.text
                                    onClicked: navigation.selectPage(modelData.label)
                                }
                            }
                            Item { Layout.fillHeight: true }
                        }
                        Rectangle {
                            Layout.fillWidth: true
                            Layout.preferredHeight: 1
                            color: Qt.rgba(layout.Material.foreground.r, layout.Material.foreground.g, layout.Material.foreground.b, 0.12)
                        }
                        Item { Layout.preferredHeight: 12 }
                        RoundButton {
                            objectName: "settingsButton"
                            Layout.alignment: Qt.AlignHCenter
                            text: "⚙"
                            Accessible.name: Messages.text("settings")
                            checked: navigation.settingsSelected
                            highlighted: navigation.settingsSelected
                            ToolTip.visible: hovered
                            ToolTip.text: Messages.text("settings")
                            onClicked: navigation.selectPage("tools")
                        }
                        Item { Layout.preferredHeight: 12 }
                    }
                }

                Item {
                    id: area
                    objectName: "contentArea"
                    x: side.width
                    width: parent.width - side.width
                    height: parent.height
                    clip: true
                    onWidthChanged: Qt.callLater(() => navigation.setContentWidth(area.width))

                    Loader {
                        id: hostLoader
                        width: parent.width
                        height: parent.height - (bar.visible ? bar.height : 0)
                        sourceComponent: shell.pageHost
                        onLoaded: {
                            if (item.nested !== undefined)
                                item.nested = Qt.binding(() => !navigation.mobile)
                            if (item.animate !== undefined)
                                item.animate = Qt.binding(() => navigation.animatePages)
                        }
                    }
                    TabBar {
                        id: bar
                        objectName: "bottomBar"
                        visible: navigation.mobile
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 80
                        Material.elevation: 3
                        currentIndex: navigation.currentIndex
                        Repeater {
                            model: navigation.barItems
                            delegate: TabButton {
                                required property var modelData
                                objectName: "barDestination_" + modelData.label
                                height: 80
                                display: AbstractButton.TextUnderIcon
                                text: modelData.icon + "\n" + modelData.text
                                Accessible.name: modelData.text
                                onClicked: navigation.selectPage(modelData.label)
                            }
                        }
                        // A tap moves the bar's own index: the label decides it again.
                        onCurrentIndexChanged: if (currentIndex !== navigation.currentIndex) currentIndex = Qt.binding(() => navigation.currentIndex)
                    }
                }
            }
        }
    }
}
