// A label and its amount at the row's end; the emphasised row (the amount due) in the larger heavy style.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

RowLayout {
    id: root
    property string label
    property string value
    property bool emphasised: false
    spacing: 12
    Label {
        objectName: "priceLabel"
        Layout.fillWidth: true
        text: root.label
        textFormat: Text.PlainText
        font.pixelSize: root.emphasised ? 18 : 14
        font.weight: root.emphasised ? Font.Black : Font.Normal
    }
    Label {
        objectName: "priceValue"
        text: root.value
        textFormat: Text.PlainText
        font.pixelSize: root.emphasised ? 18 : 14
        font.weight: root.emphasised ? Font.Black : Font.Normal
    }
}
