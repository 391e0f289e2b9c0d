// The header card of one group in the list style: its icon (by the icon style), name, type and selected node;
// while expanded a locate and a delay-test button; the expand button. Pressing the card folds or unfolds it.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.Screens.Proxies

Rectangle {
    id: header
    objectName: "groupHeader_" + groupName
    property string groupName
    property string groupType
    property string subtitle
    property string icon
    property bool expanded: false
    // 0 none, 1 standard, 2 icon.
    property int iconStyle: 1
    property bool testing: false
    signal toggled()
    signal located()
    signal delayTestRequested()
    radius: 12
    color: Qt.rgba(header.Material.accent.r, header.Material.accent.g, header.Material.accent.b, 0.10)

    MouseArea {
        anchors.fill: parent
        onClicked: header.toggled()
    }

    Row {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 0
        Item {
            id: iconBox
            visible: header.iconStyle !== 0 && header.icon !== ""
            width: visible ? height + 16 : 0
            height: parent.height - 16
            anchors.verticalCenter: parent.verticalCenter
            Rectangle {
                visible: header.iconStyle === 1
                width: parent.height
                height: parent.height
                radius: 12
                color: Qt.rgba(header.Material.accent.r, header.Material.accent.g, header.Material.accent.b, 0.18)
            }
            Image {
                x: header.iconStyle === 1 ? 6 : 0
                y: header.iconStyle === 1 ? 6 : 4
                width: parent.height - (header.iconStyle === 1 ? 12 : 8)
                height: width
                source: header.icon.startsWith("http") || header.icon.startsWith("data:") ? header.icon : ""
                fillMode: Image.PreserveAspectFit
                asynchronous: true
            }
        }
        Column {
            width: parent.width - iconBox.width - buttons.width
            anchors.verticalCenter: parent.verticalCenter
            Text {
                objectName: "headerName"
                width: parent.width
                text: header.groupName
                elide: Text.ElideRight
                font.pixelSize: 16
                font.weight: Font.Medium
                color: header.Material.foreground
            }
            Text {
                objectName: "headerSubtitle"
                width: parent.width
                text: header.groupType + header.subtitle
                elide: Text.ElideRight
                font.pixelSize: 11
                color: header.Material.hintTextColor
            }
        }
        Row {
            id: buttons
            anchors.verticalCenter: parent.verticalCenter
            ToolButton {
                objectName: "headerLocate"
                visible: header.expanded
                text: "\u25ce"
                font.pixelSize: 19
                onClicked: header.located()
            }
            ToolButton {
                objectName: "headerDelayTest"
                visible: header.expanded
                enabled: !header.testing
                text: "\u26a1"
                font.pixelSize: 20
                onClicked: header.delayTestRequested()
            }
            Item { width: 6; height: 1 }
            ToolButton {
                objectName: "headerExpand"
                text: header.expanded ? "\u25b4" : "\u25be"
                font.pixelSize: 24
                onClicked: header.toggled()
            }
        }
    }
}
