// One feature of a plan: a check mark in the primary colour and the text, muted, as plain text.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.Style
import Tarvolen.Controls

RowLayout {
    id: root
    objectName: "planFeatureLine"
    property string text
    spacing: 8
    Label {
        Layout.alignment: Qt.AlignTop
        text: "✓"
        color: ControlsLogic.role(Theme.colors, "primary")
    }
    Label {
        objectName: "planFeatureText"
        Layout.fillWidth: true
        text: root.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.weight: Font.Medium
        color: root.Material.hintTextColor
    }
}
