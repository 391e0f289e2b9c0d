// One node of a group: its name (with the chain on the selected card of the current group), its description or
// type, its delay or a test button; drawn selected for the group's node in use, marked for the user's fixed node
// of an automatic group. A tap picks the node; the delay part tests it.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

Rectangle {
    id: card
    objectName: "proxyCard_" + (card.node.name || "")
    // {name, shownName, typeText, desc, selected, fixedMark, delayKind, delayText, delayColor, ...}
    property var node: ({})
    // 0 expand, 1 shrink, 2 min.
    property int cardType: 0
    readonly property bool selected: !!card.node.selected
    signal picked()
    signal testRequested()
    radius: 12
    color: selected ? Qt.rgba(card.Material.accent.r, card.Material.accent.g, card.Material.accent.b, 0.16)
                    : card.Material.background
    border.width: selected ? 1.5 : 1
    border.color: selected ? card.Material.accent : Qt.rgba(0.5, 0.5, 0.5, 0.35)

    MouseArea {
        objectName: "cardTapArea"
        anchors.fill: parent
        onClicked: card.picked()
    }

    Column {
        x: 12
        y: 8
        width: parent.width - 24
        spacing: 0
        PlainLabel {
            objectName: "cardName"
            width: parent.width
            height: card.cardType === 2 ? 20 : 40
            text: card.node.shownName || ""
            wrapMode: Text.Wrap
            maximumLineCount: card.cardType === 2 ? 1 : 2
            elide: Text.ElideRight
            font.pixelSize: 14
            color: card.Material.foreground
        }
        Item { width: 1; height: 8 }
        PlainLabel {
            objectName: "cardDesc"
            visible: card.cardType === 0
            width: parent.width
            text: card.node.desc || ""
            elide: Text.ElideRight
            font.pixelSize: 11
            color: card.Material.hintTextColor
        }
        Item { width: 1; height: card.cardType === 0 ? 6 : 0 }
        Item {
            width: parent.width
            height: 16
            PlainLabel {
                objectName: "cardType"
                visible: card.cardType !== 0
                anchors.left: parent.left
                anchors.right: delayPart.left
                anchors.verticalCenter: parent.verticalCenter
                text: card.node.typeText || ""
                elide: Text.ElideRight
                font.pixelSize: 12
                color: card.Material.hintTextColor
            }
            Item {
                id: delayPart
                objectName: "delayPart"
                width: Math.max(16, delayLabel.implicitWidth)
                height: 16
                anchors.verticalCenter: parent.verticalCenter
                x: card.cardType === 0 ? 0 : parent.width - width
                readonly property string kind: card.node.delayKind || "test"
                PlainLabel {
                    id: delayLabel
                    objectName: "delayText"
                    visible: delayPart.kind === "timeout" || delayPart.kind === "measured"
                    anchors.verticalCenter: parent.verticalCenter
                    text: card.node.delayText || ""
                    color: card.node.delayColor || card.Material.foreground
                    font.pixelSize: 12
                    MouseArea { anchors.fill: parent; onClicked: card.testRequested() }
                }
                BusyIndicator {
                    objectName: "delaySpinner"
                    visible: delayPart.kind === "running"
                    running: visible
                    width: 16
                    height: 16
                }
                Text {
                    objectName: "delayTestBolt"
                    visible: delayPart.kind === "test"
                    text: "\u26a1"
                    font.pixelSize: 12
                    color: card.Material.foreground
                    MouseArea { anchors.fill: parent; onClicked: card.testRequested() }
                }
            }
        }
    }
    Rectangle {
        objectName: "fixedMark"
        visible: !!card.node.fixedMark
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 8
        width: 8
        height: 8
        radius: 4
        color: card.Material.accent
    }
}
