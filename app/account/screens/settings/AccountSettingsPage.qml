// Account settings: the e-mail reminders, the password change, the subscription URL reset and the account's
// creation and last sign-in times. Every change goes to the panel; the switches show the user section.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Style
import Tarvolen.Controls
import Tarvolen.Account.Views

Item {
    id: page
    objectName: "accountSettingsPage"
    // An AccountSettingsState, made by the Mine page.
    property QtObject settings
    readonly property color cardColor: ControlsLogic.role(Theme.colors, "surfaceContainerLow")

    Flickable {
        id: scroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(900, scroll.width - 40)
            x: (scroll.width - width) / 2
            y: 20
            spacing: 0
            Label { text: Messages.text("accountSettings"); font.pixelSize: 22; font.bold: true }
            Item { implicitHeight: 6 }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: Messages.text("accountSettingsDescription")
                color: page.Material.hintTextColor
            }
            Item { implicitHeight: 20 }
            PanelSectionStatus { Layout.fillWidth: true; section: "user" }

            // Reminders.
            Rectangle {
                Layout.fillWidth: true
                radius: 16
                color: page.cardColor
                implicitHeight: reminders.implicitHeight
                ColumnLayout {
                    id: reminders
                    width: parent.width
                    spacing: 0
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.margins: 12
                        spacing: 14
                        Text { text: "📅"; font.pixelSize: 20 }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label { text: Messages.text("expirationReminder"); font.bold: true }
                            Label {
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                text: Messages.text("expirationReminderDescription")
                                color: page.Material.hintTextColor
                            }
                        }
                        Switch {
                            objectName: "expirationReminderSwitch"
                            Accessible.name: Messages.text("expirationReminder")
                            enabled: page.settings && page.settings.switchesEnabled
                            // The shown value stays the user section's until the reload brings the new one.
                            checkable: false
                            checked: page.settings ? page.settings.remindExpire : false
                            onClicked: page.settings.setExpirationReminder(!checked)
                            Accessible.onPressAction: page.settings.setExpirationReminder(!checked)
                        }
                    }
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: ControlsLogic.role(Theme.colors, "outlineVariant") }
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.margins: 12
                        spacing: 14
                        Text { text: "📶"; font.pixelSize: 20 }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label { text: Messages.text("trafficReminder"); font.bold: true }
                            Label {
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                text: Messages.text("trafficReminderDescription")
                                color: page.Material.hintTextColor
                            }
                        }
                        Switch {
                            objectName: "trafficReminderSwitch"
                            Accessible.name: Messages.text("trafficReminder")
                            enabled: page.settings && page.settings.switchesEnabled
                            checkable: false
                            checked: page.settings ? page.settings.remindTraffic : false
                            onClicked: page.settings.setTrafficReminder(!checked)
                            Accessible.onPressAction: page.settings.setTrafficReminder(!checked)
                        }
                    }
                }
            }
            Item { implicitHeight: 14 }

            // Security.
            Rectangle {
                Layout.fillWidth: true
                radius: 16
                color: page.cardColor
                implicitHeight: security.implicitHeight
                ColumnLayout {
                    id: security
                    width: parent.width
                    spacing: 0
                    ItemDelegate {
                        objectName: "changePasswordRow"
                        Layout.fillWidth: true
                        Accessible.name: Messages.text("changePassword")
                        contentItem: RowLayout {
                            spacing: 14
                            Text { text: "🔑"; font.pixelSize: 20 }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Label { Layout.fillWidth: true; text: Messages.text("changePassword"); font.bold: true }
                                Label {
                                    Layout.fillWidth: true
                                    text: Messages.text("accountSecurity")
                                    color: page.Material.hintTextColor
                                }
                            }
                            Label { text: "›"; font.pixelSize: 18; color: page.Material.hintTextColor }
                        }
                        onClicked: page.settings.changePassword()
                    }
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: ControlsLogic.role(Theme.colors, "outlineVariant") }
                    ItemDelegate {
                        objectName: "resetSubscriptionRow"
                        Layout.fillWidth: true
                        Accessible.name: Messages.text("resetSubscriptionUrl")
                        contentItem: RowLayout {
                            spacing: 14
                            Text { text: "⛓"; font.pixelSize: 20 }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Label { text: Messages.text("resetSubscriptionUrl"); font.bold: true }
                                Label {
                                    Layout.fillWidth: true
                                    wrapMode: Text.Wrap
                                    text: Messages.text("resetSubscriptionDescription")
                                    color: page.Material.hintTextColor
                                }
                            }
                            Text { text: "⚠"; font.pixelSize: 18; color: ControlsLogic.role(Theme.colors, "error") }
                        }
                        onClicked: page.settings.resetSubscriptionUrl()
                    }
                }
            }

            // The account's times.
            Item { implicitHeight: 14; visible: info.visible }
            Rectangle {
                id: info
                objectName: "accountInfo"
                visible: page.settings && page.settings.infoRows.length > 0
                Layout.fillWidth: true
                radius: 16
                color: ControlsLogic.role(Theme.colors, "surfaceContainerHighest")
                implicitHeight: infoColumn.implicitHeight + 8
                ColumnLayout {
                    id: infoColumn
                    y: 4
                    width: parent.width
                    spacing: 0
                    Repeater {
                        model: page.settings ? page.settings.infoRows : []
                        RowLayout {
                            required property var modelData
                            objectName: "infoRow"
                            Layout.fillWidth: true
                            Layout.margins: 12
                            spacing: 14
                            PlainLabel { text: modelData.label === Messages.text("accountCreated") ? "👤" : "↪"; font.pixelSize: 18 }
                            PlainLabel { Layout.fillWidth: true; text: modelData.label; font.bold: true }
                            PlainLabel { text: modelData.value; color: page.Material.hintTextColor }
                        }
                    }
                }
            }
        }
    }
}
