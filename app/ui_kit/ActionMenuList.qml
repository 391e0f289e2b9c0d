// One level of an action menu: its main list and, once an entry with children was pressed, the sub page (a header
// with a back arrow and the entry's label, then a nested level).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

Item {
    id: level
    property var items: []
    property Item menu
    readonly property ActionMenuLevel levelState: menuLevel
    // As wide as the widest entry (at least the menu's minimum).
    property real widest: menu ? menu.minItemWidth : 200
    implicitWidth: widest
    implicitHeight: menuLevel.showSub ? sub.implicitHeight : mainList.implicitHeight

    ActionMenuLevel {
        id: menuLevel
        items: level.items
        onCloseRequested: level.menu.closeRequested()
    }

    Column {
        id: mainList
        objectName: "mainList"
        width: level.width
        // The sub page fades with ease-out; the main list linearly.
        opacity: menuLevel.showSub ? 0 : 1
        enabled: !menuLevel.showSub
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 250; easing.type: Easing.Linear } }
        // By index: the entries keep their functions (a list model would turn them into plain values).
        Repeater {
            model: level.items ? level.items.length : 0
            delegate: Column {
                required property int index
                readonly property var entryData: level.items[index]
                width: level.width
                ActionMenuEntry {
                    entry: entryData
                    menu: level.menu
                    width: parent.width
                    onClicked: menuLevel.press(entryData)
                    onImplicitWidthChanged: level.widest = Math.max(level.widest, implicitWidth)
                    Component.onCompleted: level.widest = Math.max(level.widest, implicitWidth)
                }
                Rectangle {
                    visible: index < level.items.length - 1
                    width: parent.width
                    height: 0
                }
            }
        }
    }

    Column {
        id: sub
        objectName: "subPage"
        width: level.width
        opacity: menuLevel.showSub ? 1 : 0
        enabled: menuLevel.showSub
        visible: opacity > 0
        Behavior on opacity {
            NumberAnimation { duration: 250; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
        }
        Row {
            leftPadding: 8
            topPadding: 6
            bottomPadding: 2
            spacing: 4
            ToolButton {
                objectName: "subBack"
                width: 34; height: 34
                padding: 8
                text: "\u2190"
                font.pixelSize: 18
                onClicked: menuLevel.back()
            }
            Label {
                objectName: "subTitle"
                anchors.verticalCenter: parent.verticalCenter
                text: menuLevel.subTitle
                font.pixelSize: 12
                color: level.menu.Material.hintTextColor
            }
        }
        // A nested level built the same way (by URL: a type cannot contain itself).
        Loader {
            width: parent.width
            active: menuLevel.subItems !== undefined && menuLevel.subItems !== null && menuLevel.subItems.length > 0
            source: active ? Qt.resolvedUrl("ActionMenuList.qml") : ""
            onLoaded: {
                item.menu = level.menu
                item.items = Qt.binding(() => menuLevel.subItems)
                item.width = Qt.binding(() => level.width)
                level.widest = Math.max(level.widest, item.widest)
            }
        }
    }
}
