// A small raised badge with rounded ends showing a count.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Rectangle {
    id: badge
    objectName: "countBadge"
    property int count: 0
    implicitWidth: Math.max(32, label.implicitWidth + 8)
    implicitHeight: label.implicitHeight + 6
    radius: height / 2
    color: Material.theme === Material.Dark ? Qt.rgba(1, 1, 1, 0.16) : Qt.rgba(0, 0, 0, 0.08)
    Label {
        id: label
        anchors.centerIn: parent
        text: String(badge.count)
        font.pixelSize: 12
    }
}
