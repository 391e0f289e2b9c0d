// Invitations and commission: account information with the two money actions, the statistics, and the tabs of
// invitation codes and commission records. Pull down to reload (back to records page 1).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Account.Views
import Tarvolen.Account.Help

Item {
    id: page
    objectName: "invitePage"
    // An InvitePageState.
    property QtObject invite
    // The frame's Refresh action.
    readonly property bool hasRefreshAction: true
    function hostRefresh() { if (page.invite) page.invite.hostRefresh() }

    function showQr(code) {
        AppDialogs.showDialog("qrc:/qt/qml/Tarvolen/Account/Help/InviteQrDialog.qml",
                              { code: code, link: page.invite.registerLink(code), invite: page.invite },
                              function(hasResult, result) {})
    }

    PanelLoadingView { anchors.fill: parent; visible: page.invite && page.invite.view === "loading" }
    PanelErrorView {
        anchors.centerIn: parent
        width: Math.min(460, parent.width - 40)
        visible: page.invite && page.invite.view === "failed"
        errorText: page.invite ? page.invite.errorText : ""
        onRetry: page.invite.retry()
    }
    Flickable {
        id: scroll
        anchors.fill: parent
        visible: page.invite && page.invite.view === "content"
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        clip: true
        ScrollBar.vertical: ScrollBar {}
        onDragEnded: if (contentY < -60 && page.invite) page.invite.pullToRefresh()

        ColumnLayout {
            id: column
            width: Math.min(900, scroll.width - 40)
            x: (scroll.width - width) / 2
            y: 16
            spacing: 16

            Pane {
                objectName: "inviteAccountCard"
                Layout.fillWidth: true
                Material.elevation: 1
                ColumnLayout {
                    width: parent.width
                    spacing: 10
                    Label { text: "👛  " + Messages.text("accountInformation"); font.bold: true }
                    ResponsiveTileGrid {
                        Layout.fillWidth: true
                        Column {
                            Label { text: "🏦  " + Messages.text("accountBalance"); color: page.Material.hintTextColor }
                            PlainLabel {
                                objectName: "inviteAccountBalance"
                                text: page.invite ? page.invite.accountBalanceText : ""
                                font.pixelSize: 20; font.bold: true
                            }
                        }
                        Column {
                            Label { text: "🪙  " + Messages.text("availableCommission"); color: page.Material.hintTextColor }
                            PlainLabel {
                                objectName: "inviteCommissionBalance"
                                text: page.invite ? page.invite.commissionBalanceText : ""
                                font.pixelSize: 20
                            }
                        }
                    }
                    ResponsiveTileGrid {
                        Layout.fillWidth: true
                        Button {
                            objectName: "inviteTransfer"
                            height: 52
                            text: "⇄  " + Messages.text("transfer")
                            enabled: page.invite && page.invite.transferEnabled
                            onClicked: page.invite.transfer()
                        }
                        Button {
                            objectName: "inviteWithdraw"
                            height: 52
                            highlighted: true
                            text: "🏦  " + Messages.text("applyWithdrawal")
                            enabled: page.invite && page.invite.withdrawEnabled
                            onClicked: page.invite.withdraw()
                        }
                    }
                    PlainLabel {
                        objectName: "inviteMinimumWithdrawal"
                        Layout.alignment: Qt.AlignRight
                        visible: text.length > 0
                        text: page.invite ? page.invite.minimumWithdrawalText : ""
                        color: page.Material.hintTextColor
                    }
                    ProgressBar {
                        Layout.fillWidth: true
                        implicitHeight: 2
                        indeterminate: true
                        visible: page.invite && page.invite.withdrawConfigLoading
                    }
                    Button {
                        objectName: "inviteWithdrawConfigRefresh"
                        Layout.alignment: Qt.AlignRight
                        flat: true
                        visible: page.invite && page.invite.withdrawConfigFailed
                        text: "↻  " + Messages.text("refresh")
                        onClicked: page.invite.retryWithdrawConfig()
                    }
                }
            }

            Pane {
                Layout.fillWidth: true
                Material.elevation: 1
                ColumnLayout {
                    width: parent.width
                    spacing: 10
                    Label { text: "📊  " + Messages.text("invitationStatistics"); font.bold: true }
                    ResponsiveTileGrid {
                        Layout.fillWidth: true
                        Repeater {
                            model: page.invite ? page.invite.statistics : []
                            Column {
                                objectName: "inviteStatistic"
                                required property var modelData
                                PlainLabel { text: modelData.icon + "  " + modelData.label; color: page.Material.hintTextColor }
                                PlainLabel { text: modelData.value; font.pixelSize: 18; font.bold: true }
                            }
                        }
                    }
                }
            }

            Pane {
                Layout.fillWidth: true
                Material.elevation: 1
                ColumnLayout {
                    width: parent.width
                    spacing: 10
                    RowLayout {
                        Layout.fillWidth: true
                        TabButton {
                            objectName: "inviteCodesTabButton"
                            Layout.fillWidth: true
                            text: "⌨  " + Messages.text("inviteCodes")
                            checked: page.invite && page.invite.selectedTab === 0
                            onClicked: page.invite.selectedTab = 0
                        }
                        TabButton {
                            objectName: "commissionRecordsTabButton"
                            Layout.fillWidth: true
                            text: "🧾  " + Messages.text("commissionDetails")
                            checked: page.invite && page.invite.selectedTab === 1
                            onClicked: page.invite.selectedTab = 1
                        }
                    }
                    MenuSeparator { Layout.fillWidth: true }

                    ColumnLayout {
                        objectName: "invite-codes-tab"
                        Layout.fillWidth: true
                        visible: page.invite && page.invite.selectedTab === 0
                        spacing: 10
                        RowLayout {
                            Layout.fillWidth: true
                            PlainLabel {
                                Layout.fillWidth: true
                                text: "🔗  " + (page.invite ? page.invite.codesHeader : "")
                                font.bold: true
                            }
                            Button {
                                objectName: "createInviteCode"
                                enabled: page.invite && !page.invite.creatingCode
                                text: (page.invite && page.invite.creatingCode ? "" : "+  ") + Messages.text("createInviteCode")
                                onClicked: page.invite.createCode()
                                BusyIndicator {
                                    width: 16; height: 16
                                    anchors.left: parent.left
                                    anchors.leftMargin: 6
                                    anchors.verticalCenter: parent.verticalCenter
                                    visible: page.invite && page.invite.creatingCode
                                    running: visible
                                }
                            }
                        }
                        Repeater {
                            model: page.invite ? page.invite.codes : []
                            InviteCodeTile {
                                required property var modelData
                                Layout.fillWidth: true
                                code: modelData.code
                                timeText: modelData.timeText
                                onShowQr: page.showQr(modelData.code)
                                onCopy: page.invite.copyLink(modelData.code)
                            }
                        }
                        Label {
                            objectName: "noInviteCodes"
                            Layout.alignment: Qt.AlignHCenter
                            visible: page.invite && page.invite.codes.length === 0
                            text: Messages.text("noInviteCodes")
                            color: page.Material.hintTextColor
                        }
                    }

                    ColumnLayout {
                        objectName: "commission-records-tab"
                        Layout.fillWidth: true
                        visible: page.invite && page.invite.selectedTab === 1
                        spacing: 10
                        BusyIndicator {
                            Layout.alignment: Qt.AlignHCenter
                            visible: page.invite && page.invite.recordsView === "loading"
                            running: visible
                        }
                        Button {
                            objectName: "commissionRecordsRefresh"
                            Layout.alignment: Qt.AlignHCenter
                            flat: true
                            visible: page.invite && page.invite.recordsView === "failed"
                            text: "↻  " + Messages.text("refresh")
                            onClicked: page.invite.retryRecords()
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            visible: page.invite && page.invite.recordsView === "content"
                            spacing: 10
                            PlainLabel { text: "🧾  " + (page.invite ? page.invite.recordsHeader : ""); font.bold: true }
                            Repeater {
                                model: page.invite ? page.invite.records : []
                                CommissionRecordRow {
                                    required property var modelData
                                    Layout.fillWidth: true
                                    tradeNo: modelData.tradeNo
                                    detailLine: modelData.line
                                    commissionText: modelData.commission
                                }
                            }
                            Label {
                                objectName: "noCommissionRecords"
                                Layout.alignment: Qt.AlignHCenter
                                visible: page.invite && page.invite.records.length === 0
                                text: Messages.text("noCommissionRecords")
                                color: page.Material.hintTextColor
                            }
                            RowLayout {
                                objectName: "commissionPager"
                                Layout.alignment: Qt.AlignRight
                                Layout.topMargin: 18
                                visible: page.invite && page.invite.pagerShown
                                RoundButton {
                                    objectName: "commission-page-previous"
                                    text: "‹"
                                    enabled: page.invite && page.invite.previousEnabled
                                    ToolTip.text: Messages.text("previousPage")
                                    ToolTip.visible: hovered
                                    Accessible.name: Messages.text("previousPage")
                                    onClicked: page.invite.previousPage()
                                }
                                PlainLabel {
                                    objectName: "commissionPageText"
                                    text: page.invite ? page.invite.pageText : ""
                                    font.bold: true
                                }
                                RoundButton {
                                    objectName: "commission-page-next"
                                    text: "›"
                                    enabled: page.invite && page.invite.nextEnabled
                                    ToolTip.text: Messages.text("nextPage")
                                    ToolTip.visible: hovered
                                    Accessible.name: Messages.text("nextPage")
                                    onClicked: page.invite.nextPage()
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
