// The side panels' header: an optional back arrow, the title, further buttons, then Refresh (with a refresh action)
// or a close button.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit

RowLayout {
    id: header
    property string title
    property bool showBack: false
    property bool hasRefresh: false
    default property alias actions: extra.data
    signal refresh()
    signal closeRequested()
    spacing: 0

    ToolButton {
        objectName: "panelBack"
        visible: header.showBack
        text: "←"
        Accessible.name: Messages.text("back")
        onClicked: header.closeRequested()
    }
    Item { visible: header.showBack; implicitWidth: 6 }
    Label {
        Layout.fillWidth: true
        text: header.title
        font.pixelSize: 22
        elide: Text.ElideRight
    }
    RowLayout { id: extra; spacing: 0 }
    ToolButton {
        objectName: "panelRefresh"
        visible: header.hasRefresh
        text: "⟳"
        Accessible.name: Messages.text("refresh")
        ToolTip.visible: hovered
        ToolTip.text: Messages.text("refresh")
        onClicked: header.refresh()
    }
    ToolButton {
        objectName: "panelClose"
        visible: !header.hasRefresh
        text: "✕"
        ToolTip.visible: hovered
        Accessible.name: Messages.text("close")
        ToolTip.text: Messages.text("close")
        onClicked: header.closeRequested()
    }
}
