// A failure with Retry: the icon, the title and, when there is one, the detail cut after five lines. The detail
// is the panel's text, shown as plain text whatever it holds.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Controls

Item {
    id: root
    objectName: "panelErrorCard"
    property string icon: "☁"
    property string title
    property string detail
    signal retry()
    implicitWidth: 460
    implicitHeight: card.implicitHeight + 32

    CommonCard {
        id: card
        type: "filled"
        width: Math.min(460, root.width)
        anchors.centerIn: parent
        ColumnLayout {
            width: parent.width
            spacing: 10
            Item { Layout.preferredHeight: 8 }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: root.icon
                font.pixelSize: 40
                color: root.Material.color(Material.Red)
            }
            Label {
                objectName: "panelErrorTitle"
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: root.title
                font.pixelSize: 17
                font.weight: Font.Bold
            }
            Label {
                objectName: "panelErrorDetail"
                visible: root.detail !== ""
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                maximumLineCount: 5
                elide: Text.ElideRight
                text: root.detail
                color: root.Material.hintTextColor
            }
            Button {
                objectName: "panelErrorRetry"
                Layout.alignment: Qt.AlignHCenter
                highlighted: true
                text: "⟳  " + Messages.text("retry")
                onClicked: root.retry()
            }
            Item { Layout.preferredHeight: 8 }
        }
    }
}
