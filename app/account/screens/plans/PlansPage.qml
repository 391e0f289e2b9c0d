// The Plans page: the plans on sale narrowed by the filter, one card per plan with its price, its periods and its
// features, and Purchase, which opens the checkout with the card's periods. Every panel text is plain text.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Style
import Tarvolen.Controls
import Tarvolen.Account.Views
import Tarvolen.Account.Shell
import Tarvolen.Account.Store

PageScaffold {
    id: page
    objectName: "plansPage"
    title: Messages.text("plans")
    readonly property PlansPageState plans: plans
    PlansPageState { id: plans }

    actions: [
        ToolButton {
            objectName: "plansRefresh"
            text: "⟳"
            enabled: plans.refreshEnabled
            ToolTip.text: Messages.text("refresh")
            ToolTip.visible: hovered
            onClicked: plans.refresh()
        }
    ]

    PanelLoadingView {
        anchors.fill: parent
        visible: plans.view === "loading"
    }
    PanelErrorView {
        anchors.fill: parent
        visible: plans.view === "failed"
        errorText: plans.errorText
        onRetry: plans.retry()
    }
    // Signed out (the shell's gate shows its own sign-in page then too): the sign-in page as the gate feeds it,
    // unavailable while no panel is configured.
    Loader {
        anchors.fill: parent
        active: plans.view === "signedOut"
        sourceComponent: PanelSignInPage { gate: AuthGateState {} }
    }

    Flickable {
        id: scroll
        objectName: "plansScroll"
        anchors.fill: parent
        visible: plans.view === "list"
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            objectName: "plansColumn"
            width: Math.min(1080, scroll.width - 40)
            x: (scroll.width - width) / 2
            y: 20
            spacing: 12

            SegmentedButtonGroup {
                objectName: "planFilter"
                currentIndex: plans.filter
                onActivated: index => plans.filter = index
                SegmentedButton { objectName: "filterAll"; text: Messages.text("allPlans") }
                SegmentedButton { objectName: "filterRecurring"; text: Messages.text("recurringPlans") }
                SegmentedButton { objectName: "filterOneTime"; text: Messages.text("oneTime") }
            }
            Label {
                text: Messages.text("availablePlans")
                font.pixelSize: 20
                font.bold: true
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: Messages.text("choosePlanDescription")
                color: page.Material.hintTextColor
            }
            PanelSectionStatus {
                Layout.fillWidth: true
                section: "plans"
            }
            Column {
                objectName: "planPlaceholders"
                visible: plans.body === "placeholders"
                Layout.fillWidth: true
                spacing: 12
                Repeater {
                    model: 3
                    Rectangle {
                        width: column.width
                        height: 96
                        radius: 16
                        color: Theme.alpha(ControlsLogic.role(Theme.colors, "onSurface"), 0.06)
                    }
                }
            }
            Label {
                objectName: "noPlans"
                visible: plans.body === "empty"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: Messages.text("noPlans")
            }
            Flow {
                id: grid
                objectName: "planGrid"
                visible: plans.body === "grid"
                Layout.fillWidth: true
                spacing: 16
                readonly property int columns: plans.gridColumns(width)
                readonly property real cardWidth: plans.cardWidth(width)
                Repeater {
                    model: plans.cards
                    PlanOfferCard {
                        required property var modelData
                        required property int index
                        width: grid.cardWidth
                        card: modelData
                        onChipTapped: chip => plans.selectPrice(index, chip)
                        onPurchaseRequested: plans.purchase(index)
                    }
                }
            }
        }
    }
}
