// A check-circle outline in green, with 6 of space on every side.
import QtQuick

Item {
    objectName: "successMark"
    implicitWidth: 40 + 12
    implicitHeight: 40 + 12
    Text {
        anchors.centerIn: parent
        text: "\u2714"
        font.pixelSize: 28
        color: "#69F0AE"
    }
}
