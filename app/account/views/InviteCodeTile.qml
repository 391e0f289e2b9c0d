// One invitation code: the code as selectable text, its creation time when it has one, QR code and Copy.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Style
import Tarvolen.Controls

Rectangle {
    id: root
    objectName: "inviteCodeTile"
    property string code
    // inviteCodeTimeText of the creation time; "" for none.
    property string timeText
    signal showQr()
    signal copy()
    implicitHeight: row.implicitHeight + 24
    radius: 14
    color: "transparent"
    border.width: 1
    border.color: ControlsLogic.role(Theme.colors, "outlineVariant")
    RowLayout {
        id: row
        x: 12
        width: root.width - 24
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12
        Label { text: "🔗" }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            TextEdit {
                objectName: "inviteCode"
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                text: root.code
                font.bold: true
                color: root.Material.foreground
            }
            Label {
                objectName: "inviteTime"
                visible: root.timeText !== ""
                text: "🕒 " + root.timeText
                textFormat: Text.PlainText
                color: root.Material.hintTextColor
            }
        }
        ToolButton { objectName: "inviteQr"; text: "▦"; ToolTip.text: Messages.text("qrcode"); ToolTip.visible: hovered
                     highlighted: true; onClicked: root.showQr() }
        ToolButton { objectName: "inviteCopy"; text: "⧉"; ToolTip.text: Messages.text("copy"); ToolTip.visible: hovered
                     onClicked: root.copy() }
    }
}
