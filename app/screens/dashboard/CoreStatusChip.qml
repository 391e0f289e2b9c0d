// The header's core status chip: the service's name and version, the core status while it needs attention, and
// the restart button (a ring while the core restarts, when taps are ignored).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

Rectangle {
    id: chip
    objectName: "coreStatusChip"
    property string displayName
    property string version
    property bool restarting: false
    property bool compact: false
    property string statusText
    property string statusKind
    property bool attention: false
    property string tooltip
    signal restart()
    readonly property color statusColor: statusKind === "error" ? "#D32F2F"
                                       : statusKind === "connected" ? "#2E7D32" : chip.Material.accent
    implicitHeight: Math.max(44, row.implicitHeight + 12)
    implicitWidth: row.implicitWidth + 24
    radius: 22
    color: Qt.rgba(chip.Material.accent.r, chip.Material.accent.g, chip.Material.accent.b, 0.08)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 8
        Text {
            visible: !chip.compact
            text: chip.displayName
            font.pixelSize: 16
            font.weight: Font.ExtraBold
            color: chip.Material.foreground
        }
        Text {
            visible: !chip.compact
            text: "v" + chip.version
            font.pixelSize: 11
            font.weight: Font.DemiBold
            color: chip.Material.hintTextColor
        }
        Text {
            visible: chip.compact
            Layout.fillWidth: true
            textFormat: Text.StyledText
            text: chip.displayName + "&nbsp;&nbsp;<small>v" + chip.version + "</small>"
            maximumLineCount: 2
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            color: chip.Material.foreground
        }
        Row {
            id: statusPart
            objectName: "chipStatus"
            visible: !chip.compact && chip.attention
            spacing: 6
            opacity: visible ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 180 } }
            Rectangle { width: 1; height: 16; color: chip.Material.dividerColor; anchors.verticalCenter: parent.verticalCenter }
            Rectangle {
                width: 7
                height: 7
                radius: 3.5
                color: chip.statusColor
                anchors.verticalCenter: parent.verticalCenter
                Rectangle {
                    anchors.centerIn: parent
                    width: 13
                    height: 13
                    radius: 6.5
                    color: chip.statusColor
                    opacity: 0.25
                }
            }
            Text {
                objectName: "chipStatusText"
                text: chip.statusText
                font.weight: Font.Bold
                color: chip.statusColor
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
        Item {
            implicitWidth: 20
            implicitHeight: 20
            BusyIndicator {
                anchors.fill: parent
                visible: chip.restarting
                running: chip.restarting
            }
            Text {
                anchors.centerIn: parent
                visible: !chip.restarting
                text: "↻"
                font.pixelSize: 18
                color: chip.compact && chip.attention ? chip.statusColor : chip.Material.accent
            }
        }
    }
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.text: chip.tooltip
    TapHandler {
        enabled: !chip.restarting
        onTapped: chip.restart()
    }
    // A button to assistive technology: its tooltip (the core's state and the restart) names it; a press while
    // restarting is ignored as a tap is.
    Accessible.role: Accessible.Button
    Accessible.name: chip.tooltip
    Accessible.description: chip.displayName + " v" + chip.version
    Accessible.focusable: true
    Accessible.onPressAction: if (!chip.restarting) chip.restart()
}
