// The Mine page: the account card, the quick-access tiles and Sign out for a signed-in user; the sign-in page,
// the failure view or the loading view otherwise. Refresh reloads the whole session.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Style
import Tarvolen.Controls
import Tarvolen.Account.Views
import Tarvolen.Account.Shell
import Tarvolen.Account.Mine

PageScaffold {
    id: page
    objectName: "minePage"
    title: Messages.text("mine")
    readonly property MinePageState mine: mine
    MinePageState { id: mine }

    actions: [
        ToolButton {
            objectName: "mineRefresh"
            visible: mine.refreshShown
            text: "⟳"
            Accessible.name: Messages.text("refresh")
            ToolTip.text: Messages.text("refresh")
            ToolTip.visible: hovered
            onClicked: mine.refresh()
        }
    ]

    PanelLoadingView {
        anchors.fill: parent
        visible: mine.view === "loading"
    }
    PanelErrorView {
        anchors.fill: parent
        visible: mine.view === "failed"
        errorText: mine.errorText
        onRetry: mine.retry()
    }
    // Signed out or no panel: the sign-in page as the gate feeds it (unavailable without a panel).
    Loader {
        anchors.fill: parent
        active: mine.view === "signIn"
        sourceComponent: PanelSignInPage { gate: AuthGateState {} }
    }

    Flickable {
        id: scroll
        objectName: "mineScroll"
        anchors.fill: parent
        visible: mine.view === "overview"
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            objectName: "mineColumn"
            width: Math.min(900, scroll.width - 40)
            x: (scroll.width - width) / 2
            y: 20
            spacing: 0

            PanelSectionStatus { Layout.fillWidth: true; section: "user" }
            PanelSectionStatus { Layout.fillWidth: true; section: "subscription" }
            AccountPlanCard {
                objectName: "accountPlanCard"
                Layout.fillWidth: true
                card: mine.card
                onPrimaryAction: mine.primaryAction()
                onResetTraffic: mine.resetTraffic()
            }
            Item { implicitHeight: 14 }
            Label {
                objectName: "quickAccessTitle"
                text: Messages.text("quickAccess")
                font.bold: true
                font.pixelSize: 16
            }
            Item { implicitHeight: 10 }
            Flow {
                id: grid
                objectName: "quickAccessGrid"
                Layout.fillWidth: true
                spacing: 8
                readonly property real tileWidth: mine.tileWidth(width)
                Repeater {
                    model: mine.tiles
                    QuickAccessTile {
                        required property var modelData
                        objectName: "tile_" + modelData.key
                        width: grid.tileWidth
                        icon: modelData.icon
                        label: modelData.label
                        active: modelData.active
                        onActivated: mine.activateTile(modelData.key)
                    }
                }
            }
            Item { implicitHeight: 14 }
            Button {
                id: signOut
                objectName: "signOut"
                Layout.fillWidth: true
                readonly property color tone: ControlsLogic.role(Theme.colors, "error")
                readonly property color container: ControlsLogic.role(Theme.colors, "errorContainer")
                text: "⎋  " + Messages.text("logOut")
                Accessible.name: Messages.text("logOut")
                flat: true
                contentItem: Label {
                    text: signOut.text
                    color: signOut.tone
                    font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 20
                    color: Qt.rgba(signOut.container.r, signOut.container.g, signOut.container.b, 0.22)
                    border.width: 1
                    border.color: Qt.rgba(signOut.tone.r, signOut.tone.g, signOut.tone.b, 0.48)
                }
                onClicked: mine.signOut()
            }
        }
    }
}
