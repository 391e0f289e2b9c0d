// Moving commission into the account balance: the amount in currency units; Confirm closes only with an amount
// that parses as a positive finite number (in cents), anything else leaves the dialog open without a message.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Account.Help

CommonDialog {
    id: frame
    objectName: "commissionTransferDialog"
    signal popRequested(var result)
    signal dismissRequested()
    // A TransferDialogState.
    property QtObject dialog
    title: Messages.text("transferCommission")

    Column {
        width: parent.width
        spacing: 6
        TextField {
            id: amount
            objectName: "transferAmountField"
            width: parent.width
            placeholderText: "⇄  " + Messages.text("transferAmount")
            inputMethodHints: Qt.ImhFormattedNumbersOnly
            onAccepted: confirmButton.clicked()
        }
        PlainLabel {
            objectName: "transferBalanceLine"
            width: parent.width
            wrapMode: Text.Wrap
            text: frame.dialog ? frame.dialog.balanceLine : ""
            color: frame.Material.hintTextColor
        }
    }

    actions: [
        Button {
            objectName: "transferCancel"
            flat: true
            text: Messages.text("cancel")
            onClicked: frame.dismissRequested()
        },
        Button {
            id: confirmButton
            objectName: "transferConfirm"
            highlighted: true
            text: Messages.text("confirm")
            onClicked: {
                const cents = frame.dialog ? frame.dialog.confirm(amount.text) : undefined
                if (cents !== undefined) frame.popRequested(cents)
            }
        }
    ]
}
