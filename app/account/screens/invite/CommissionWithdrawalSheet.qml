// The withdrawal request: one option per method (the first chosen at the start) and the receiving account;
// "Request withdrawal" closes the sheet only with an account that is not blank. Dragging it down sends nothing.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Account.Views
import Tarvolen.Account.Help

Item {
    id: root
    objectName: "commissionWithdrawalSheet"
    // A WithdrawalSheetState.
    property QtObject sheet
    implicitHeight: column.implicitHeight + 40

    ColumnLayout {
        id: column
        x: 20
        y: 12
        width: root.width - 40
        spacing: 8
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 36; height: 4; radius: 2
            color: root.Material.hintTextColor
        }
        Label { text: Messages.text("commissionWithdrawal"); font.bold: true; font.pixelSize: 18 }
        Label { text: Messages.text("withdrawalMethod"); color: root.Material.hintTextColor }
        Repeater {
            model: root.sheet ? root.sheet.methods : []
            WithdrawMethodOption {
                required property string modelData
                Layout.fillWidth: true
                label: modelData
                selected: root.sheet && root.sheet.selectedMethod === modelData
                onTapped: root.sheet.selectedMethod = modelData
            }
        }
        TextField {
            id: account
            objectName: "withdrawalAccountField"
            Layout.fillWidth: true
            placeholderText: "👛  " + Messages.text("withdrawalAccount")
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: Messages.text("withdrawalAccountHint")
            color: root.Material.hintTextColor
            font.pixelSize: 12
        }
        Button {
            objectName: "withdrawalSubmit"
            Layout.fillWidth: true
            highlighted: true
            text: "➤  " + Messages.text("applyWithdrawal")
            onClicked: {
                const request = root.sheet ? root.sheet.submit(account.text) : undefined
                if (request !== undefined) AppDialogs.closeSheet(root, request)
            }
        }
    }
}
