// One quick-access entry: its icon and label; inert without an action.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Style
import Tarvolen.Controls

Rectangle {
    id: tile
    property string icon
    property string label
    property bool active: true
    signal activated()
    implicitHeight: 56
    radius: 14
    color: area.containsMouse && tile.active ? ControlsLogic.role(Theme.colors, "surfaceContainerHigh")
                                            : ControlsLogic.role(Theme.colors, "surfaceContainer")
    Accessible.role: Accessible.Button
    Accessible.name: tile.label
    Accessible.onPressAction: if (tile.active) tile.activated()

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 12
        Text { text: tile.icon; font.pixelSize: 20; color: ControlsLogic.role(Theme.colors, "primary") }
        Label { Layout.fillWidth: true; text: tile.label; elide: Text.ElideRight; font.bold: true }
        Label { text: "›"; color: tile.Material.hintTextColor; font.pixelSize: 18 }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: tile.active ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: if (tile.active) tile.activated()
    }
}
