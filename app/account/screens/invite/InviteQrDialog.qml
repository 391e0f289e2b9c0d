// A code's register link as a QR code on a white square, the code under it, and Copy.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Account.Help

Item {
    id: dialog
    objectName: "inviteQrDialog"
    signal popRequested(var result)
    signal dismissRequested()
    property string code
    property string link
    // An InvitePageState, for Copy.
    property QtObject invite
    implicitWidth: Math.min(380, Window.width - 40)
    implicitHeight: column.implicitHeight + 40

    Rectangle { anchors.fill: parent; radius: 28; color: dialog.Material.dialogColor }
    ColumnLayout {
        id: column
        x: 20
        y: 20
        width: dialog.width - 40
        spacing: 12
        RowLayout {
            Layout.fillWidth: true
            Label { Layout.fillWidth: true; text: Messages.text("qrcode"); font.bold: true; font.pixelSize: 18 }
            ToolButton {
                objectName: "inviteQrClose"
                text: "✕"
                Accessible.name: Messages.text("back")
                onClicked: dialog.dismissRequested()
            }
        }
        InviteQrCodeItem {
            objectName: "invite-qr-code"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 232
            Layout.preferredHeight: 232
            text: dialog.link
            margin: 10
            Accessible.role: Accessible.Graphic
            Accessible.name: "qr code"
        }
        TextEdit {
            objectName: "inviteQrCode"
            Layout.fillWidth: true
            horizontalAlignment: TextEdit.AlignHCenter
            readOnly: true
            selectByMouse: true
            font.bold: true
            text: dialog.code
            color: dialog.Material.foreground
        }
        Button {
            objectName: "inviteQrCopy"
            Layout.alignment: Qt.AlignHCenter
            text: "⧉  " + Messages.text("copy")
            onClicked: if (dialog.invite) dialog.invite.copyText(dialog.link)
        }
    }
}
