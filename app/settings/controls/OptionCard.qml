// A plain card standing for one choice of an option sheet: the label 12 inside, selected when it is the choice.
import QtQuick
import QtQuick.Controls
import Tarvolen.Controls

CommonCard {
    id: root
    objectName: "optionCard"
    property string label
    property bool selected: false
    // The tap (a function).
    property var tapHandler: null
    isSelected: selected
    pressHandler: tapHandler
    insets: 12
    Label {
        objectName: "optionCardLabel"
        width: root.width - 24
        text: root.label
        elide: Text.ElideRight
        font.pixelSize: 14
        color: root.foreground
    }
}
