// The dashboard: the header with the core status chip, the plan and node sync and the announcements bell; the
// announcement strip and the subscription section's status; below, the "Network detection" card when it is one of
// the dashboard's items, then the connection card or, for a configured panel without a plan, the "No plan yet"
// card. The node dialog opens from the card's node summary.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.State
import Tarvolen.Screens.Dashboard
import Tarvolen.Account.Views

Item {
    id: page
    objectName: "dashboardPage"
    readonly property bool compact: width < 600
    property alias pageState: pageState

    DashboardPageState {
        id: pageState
        compact: page.compact
    }
    NetworkDetectionState { id: networkDetection }
    AnnouncementsState {
        id: noticesState
        onDialogRequested: function(id, popup) { announcementDialog.present(id, popup) }
    }
    property alias announcements: noticesState
    property alias sidePanel: sidePanel
    ProviderValue { id: dashboardState; name: "dashboardStateProvider" }
    readonly property bool showsNetworkDetection: {
        const widgets = dashboardState.value ? dashboardState.value.dashboardWidgets : undefined;
        return !!widgets && Array.prototype.indexOf.call(widgets, "networkDetection") >= 0;
    }

    // A faint primary tint fading out over the header.
    Rectangle {
        width: parent.width
        height: parent.height * 0.4
        gradient: Gradient {
            GradientStop { position: 0; color: Qt.rgba(page.Material.accent.r, page.Material.accent.g, page.Material.accent.b, 0.08) }
            GradientStop { position: 1; color: "transparent" }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: page.compact ? 12 : 20
        spacing: 10

        // The header.
        RowLayout {
            objectName: "header"
            Layout.fillWidth: true
            spacing: 8
            CoreStatusChip {
                Layout.fillWidth: page.compact
                Layout.maximumWidth: page.compact ? page.width * 0.35 : implicitWidth
                displayName: pageState.displayName
                version: pageState.version
                restarting: pageState.restarting
                compact: page.compact
                statusText: pageState.chipStatusText
                statusKind: pageState.chipStatusKind
                attention: pageState.attention
                tooltip: pageState.chipTooltip
                onRestart: pageState.restart()
            }
            Item { Layout.fillWidth: !page.compact }
            RowLayout {
                Layout.maximumWidth: page.compact ? page.width * 0.65 : implicitWidth
                spacing: 6
                Button {
                    id: syncButton
                    objectName: "syncButton"
                    Layout.minimumHeight: page.compact ? 44 : implicitHeight
                    text: (pageState.syncing ? "" : "⟳ ") + pageState.syncLabel
                    enabled: pageState.syncEnabled
                    ToolTip.visible: hovered
                    ToolTip.text: pageState.syncTooltip
                    onClicked: pageState.sync()
                    BusyIndicator {
                        visible: pageState.syncing
                        running: visible
                        width: 16
                        height: 16
                        anchors.left: parent.left
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                RoundButton {
                    objectName: "bellButton"
                    text: "🔔"
                    ToolTip.visible: hovered
                    ToolTip.text: Messages.text("announcementCenter")
                    onClicked: page.openAnnouncements()
                    Rectangle {
                        objectName: "bellDot"
                        visible: noticesState.hasUnread
                        width: 8; height: 8; radius: 4
                        color: "#D32F2F"
                        anchors.top: parent.top; anchors.right: parent.right; anchors.margins: 8
                    }
                }
            }
        }

        // The announcement strip.
        Rectangle {
            objectName: "announcementStrip"
            Layout.fillWidth: true
            implicitHeight: 44
            radius: 12
            color: Qt.rgba(0.5, 0.5, 0.5, 0.08)
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                Text {
                    text: "📣"
                    color: page.Material.foreground
                    Rectangle {
                        objectName: "stripDot"
                        visible: noticesState.hasUnread
                        width: 7; height: 7; radius: 3.5
                        color: "#D32F2F"
                        anchors.top: parent.top; anchors.right: parent.right
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "stripTitle"
                    Layout.fillWidth: true
                    text: noticesState.stripTitle
                    elide: Text.ElideRight
                    maximumLineCount: 2
                    color: page.Material.foreground
                }
                Text { text: "›"; font.pixelSize: 18; color: page.Material.hintTextColor }
            }
            TapHandler { onTapped: page.openAnnouncements() }
        }

        // The subscription section's status: the account views' row, with its progress bar and Retry.
        PanelSectionStatus {
            objectName: "subscriptionSectionStatus"
            section: "subscription"
            Layout.fillWidth: true
        }

        // The card at the bottom of a vertical scroll view.
        Flickable {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: Math.max(height, cards.height)
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            Column {
                id: cards
                y: scroll.contentHeight - height
                x: (scroll.width - width) / 2
                width: Math.min(scroll.width, 760)
                spacing: 10
                NetworkDetectionCard {
                    objectName: "networkDetectionCard"
                    width: parent.width
                    visible: page.showsNetworkDetection
                    detection: networkDetection
                }
                Loader {
                    id: cardLoader
                    width: parent.width
                    sourceComponent: pageState.showNoPlanCard ? noPlan : connection
                }
            }
        }
    }

    Component {
        id: connection
        ConnectionCard {
            page: pageState
            onOpenNodes: nodeDialog.open()
            // Inside the card `page` is the card's own state property, not this page.
            onOpenFeatures: sidePanel.show(featuresPanel)
        }
    }
    Component {
        id: noPlan
        NoPlanCard { onPurchase: pageState.showPlansPage() }
    }

    function openFeatures() { sidePanel.show(featuresPanel) }
    function openAnnouncements() { sidePanel.show(announcementCentre) }
    function openChainProxy() { sidePanel.show(chainPage) }

    SidePanel {
        id: sidePanel
        objectName: "sidePanel"
        parent: Overlay.overlay
        below: page
    }
    Component {
        id: featuresPanel
        NetworkFeaturesCard {
            onCloseRequested: sidePanel.close()
            onOpenChainProxy: sidePanel.closeThen(page.openChainProxy)
            onOpenAddedRules: sidePanel.closeThen(function() {
                Sheets.showPageOrSheet("qrc:/qt/qml/Tarvolen/Editors/Rules/AddedRulesPage.qml", {}, 0, true,
                                       function() {})
            })
            onOpenScript: sidePanel.closeThen(function() {
                Sheets.showPageOrSheet("qrc:/qt/qml/Tarvolen/Editors/Scripts/ScriptsPage.qml", {}, 0, true,
                                       function() {})
            })
        }
    }
    Component {
        id: chainPage
        ChainProxyListPage { onCloseRequested: sidePanel.close() }
    }
    Component {
        id: announcementCentre
        AnnouncementCenter {
            announcements: noticesState
            onCloseRequested: sidePanel.close()
        }
    }
    AnnouncementDialog {
        id: announcementDialog
        objectName: "announcementDialog"
        parent: Overlay.overlay
        announcements: noticesState
    }

    NodeSelectionDialog {
        id: nodeDialog
        objectName: "nodeDialog"
        parent: Overlay.overlay
    }
}
