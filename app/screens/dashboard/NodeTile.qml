// One node of the shown group: its flag and name (and the node a nested group leads to), its delay control, and
// the selected marks. A tap picks the node; the delay control tests it.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

Rectangle {
    id: tile
    property string name
    property string title
    property string innerText
    property bool nested: false
    property var delay
    property bool hasDelay: false
    property bool selected: false
    property bool unavailable: false
    property bool compact: false
    property int shownDelay: 0
    signal picked()
    signal testRequested()
    height: 54
    radius: 12
    color: tile.Material.background
    border.width: selected ? 1.5 : 1
    border.color: selected ? tile.Material.accent : Qt.rgba(0.5, 0.5, 0.5, 0.35)
    opacity: unavailable && !selected ? 0.68 : 1
    Behavior on border.color { ColorAnimation { duration: 200 } }
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.checked: selected
    Accessible.checkable: true
    Accessible.focusable: true
    Accessible.onPressAction: tile.picked()
    // Reached by Tab and picked by Enter or Space, as a button is.
    activeFocusOnTab: true
    Keys.onReturnPressed: tile.picked()
    Keys.onEnterPressed: tile.picked()
    Keys.onSpacePressed: tile.picked()

    Rectangle {
        visible: tile.selected
        x: 0
        y: 10
        width: 3
        height: parent.height - 20
        radius: 1.5
        color: tile.Material.accent
    }
    Rectangle {
        visible: tile.selected
        anchors { top: parent.top; right: parent.right; margins: 4 }
        width: 14
        height: 14
        radius: 7
        color: tile.Material.accent
        Text { anchors.centerIn: parent; text: "✓"; font.pixelSize: 9; color: "white" }
    }
    Row {
        anchors { fill: parent; leftMargin: 12; rightMargin: 10 }
        spacing: 6
        Column {
            id: texts
            width: parent.width - control.width - 6
            anchors.verticalCenter: parent.verticalCenter
            Text {
                width: parent.width
                text: tile.title
                elide: Text.ElideRight
                wrapMode: Text.Wrap
                maximumLineCount: tile.compact && !tile.nested ? 2 : 1
                font.pixelSize: tile.compact ? 12 : 14
                lineHeight: tile.compact ? 1.15 : 1
                color: tile.Material.foreground
            }
            Text {
                visible: tile.nested
                width: parent.width
                text: "→ " + tile.innerText
                elide: Text.ElideRight
                wrapMode: Text.Wrap
                maximumLineCount: 2
                font.pixelSize: 11
                color: tile.Material.hintTextColor
            }
            ToolTip.visible: hover.hovered
            ToolTip.text: tile.nested ? tile.title + " → " + tile.innerText : tile.title
            HoverHandler { id: hover }
        }
        Item {
            id: control
            width: 56
            height: parent.height
            BusyIndicator {
                anchors.centerIn: parent
                width: 18
                height: 18
                visible: tile.hasDelay && tile.delay === 0
                running: visible
            }
            ToolButton {
                anchors.centerIn: parent
                visible: !tile.hasDelay
                text: "⚡"
                ToolTip.visible: hovered
                ToolTip.text: Messages.text("delayTest")
                onClicked: tile.testRequested()
            }
            DelayBadge {
                anchors.centerIn: parent
                visible: tile.hasDelay && tile.delay !== 0
                delay: tile.hasDelay ? tile.delay : 0
                shown: tile.shownDelay
                onTapped: tile.testRequested()
            }
        }
    }
    TapHandler { onTapped: tile.picked() }
}
