// An outlined text field of the dialogs: label above, the field with its suffix, then the error or the counter.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Column {
    id: box
    property alias label: labelText.text
    property alias field: input
    property alias text: input.text
    property alias placeholderText: input.placeholderText
    property string suffixText
    property string errorText
    // Negative for no counter.
    property int maxLength: -1
    spacing: 2
    width: parent ? parent.width : 300

    Label {
        id: labelText
        visible: text.length > 0
        font.pixelSize: 12
        color: box.errorText.length > 0 ? box.Material.color(Material.Red) : box.Material.hintTextColor
    }
    Row {
        width: box.width
        spacing: 8
        TextField {
            id: input
            objectName: "dialogField"
            width: box.width - (suffix.visible ? suffix.width + 8 : 0)
            selectByMouse: true
        }
        Label {
            id: suffix
            objectName: "dialogSuffix"
            visible: box.suffixText.length > 0
            text: box.suffixText
            anchors.verticalCenter: input.verticalCenter
        }
    }
    Item {
        width: box.width
        height: Math.max(errorLabel.implicitHeight, counter.implicitHeight)
        visible: errorLabel.text.length > 0 || counter.visible
        Label {
            id: errorLabel
            objectName: "dialogError"
            width: parent.width - (counter.visible ? counter.width + 8 : 0)
            text: box.errorText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: box.Material.color(Material.Red)
        }
        Label {
            id: counter
            objectName: "dialogCounter"
            visible: box.maxLength >= 0
            anchors.right: parent.right
            text: input.text.length + "/" + box.maxLength
            font.pixelSize: 12
            color: box.Material.hintTextColor
        }
    }
}
