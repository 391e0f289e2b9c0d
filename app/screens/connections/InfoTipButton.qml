// An info icon in the error colour; pressing it shows the text in the standard dialog without Cancel.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

ToolButton {
    id: button
    objectName: "infoTipButton"
    property string message
    implicitWidth: 40
    implicitHeight: 40
    text: "\u24d8"
    Material.foreground: Material.color(Material.Red)
    onClicked: AppDialogs.showConfirm(button.message, function() {})
}
