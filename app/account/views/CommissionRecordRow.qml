// One commission record: the trade number over the order amount (and its time), the commission at the end.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.Style
import Tarvolen.Controls

Rectangle {
    id: root
    objectName: "commissionRecordRow"
    property string tradeNo
    // commissionRecordLine of the record.
    property string detailLine
    property string commissionText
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
        Label { text: "💳" }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label { objectName: "commissionTradeNo"; Layout.fillWidth: true; text: root.tradeNo
                    textFormat: Text.PlainText; font.bold: true; elide: Text.ElideRight }
            Label { objectName: "commissionLine"; Layout.fillWidth: true; text: root.detailLine
                    textFormat: Text.PlainText; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight
                    color: root.Material.hintTextColor }
        }
        Label {
            objectName: "commissionAmount"
            text: root.commissionText
            textFormat: Text.PlainText
            font.weight: Font.Black
            color: ControlsLogic.role(Theme.colors, "tertiary")
        }
    }
}
