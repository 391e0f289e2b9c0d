// A row of a visual group: rounded ends of 24 where the group starts and ends, a stadium while dragged (when it
// takes no taps), and a divider under every row but the last.
import QtQuick
import QtQuick.Controls
import Tarvolen.Style
import Tarvolen.Controls

Item {
    id: row
    objectName: "groupedListTile"
    property string title
    property string subtitle
    property bool selected: false
    property bool error: false
    property bool dragged: false
    // "start", "middle", "end" or "startAndEnd"; a row outside a group counts as middle.
    property string position: "middle"
    // The tap (a function); none while dragged.
    property var tapHandler: null
    property Component leadingComponent: null
    property Component trailingComponent: null
    property real insetLeft: 16
    property real insetRight: 16
    property real horizontalTitleGap: 16
    property real minVerticalPadding: 6
    readonly property var shape: ControlsLogic.groupedRowShape(position, dragged, error)
    readonly property var colors: ControlsLogic.cardColors("filled", selected, error, false, Theme.colors)
    implicitHeight: Math.max(54, texts.implicitHeight + 2 * minVerticalPadding, lead.implicitHeight,
                             trail.implicitHeight)

    Rectangle {
        objectName: "groupedRowSurface"
        anchors.fill: parent
        color: row.colors.background
        radius: row.shape.stadium ? height / 2 : Math.max(row.shape.topRadius, row.shape.bottomRadius)
        // Square the corners the shape leaves square: one rectangle over the unrounded half.
        Rectangle {
            visible: !row.shape.stadium && row.shape.topRadius !== row.shape.bottomRadius
            color: parent.color
            width: parent.width
            height: parent.height / 2
            y: row.shape.topRadius > 0 ? parent.height / 2 : 0
        }
        Rectangle {
            visible: !row.shape.stadium && row.shape.topRadius === 0 && row.shape.bottomRadius === 0
            color: parent.color
            anchors.fill: parent
        }
    }
    // Under the row's own controls, so a control in it takes its taps alone.
    MouseArea {
        objectName: "groupedRowTapArea"
        anchors.fill: parent
        enabled: !row.dragged
        onClicked: if (typeof row.tapHandler === "function") row.tapHandler()
    }
    Loader {
        id: lead
        x: row.insetLeft
        anchors.verticalCenter: parent.verticalCenter
        sourceComponent: row.leadingComponent
    }
    Column {
        id: texts
        x: row.insetLeft + (lead.item ? lead.width + row.horizontalTitleGap : 0)
        width: parent.width - x - row.insetRight - (trail.item ? trail.width + row.horizontalTitleGap : 0)
        anchors.verticalCenter: parent.verticalCenter
        Label { width: parent.width; text: row.title; font.pixelSize: 16; elide: Text.ElideRight; color: row.colors.foreground }
        Label { visible: row.subtitle !== ""; width: parent.width; text: row.subtitle; font.pixelSize: 14; color: row.colors.foreground }
    }
    Loader {
        id: trail
        anchors.right: parent.right
        anchors.rightMargin: row.insetRight
        anchors.verticalCenter: parent.verticalCenter
        enabled: !row.dragged
        sourceComponent: row.trailingComponent
    }
    Rectangle {
        objectName: "groupedRowDivider"
        visible: row.shape.divider
        x: 14
        width: parent.width - 28
        height: 1
        anchors.bottom: parent.bottom
        color: ControlsLogic.role(Theme.colors, "outlineVariant")
    }
}
