// This month's billed traffic: three total tiles, then one row per record in a lazy list, a divider where the next
// record is of another day. Pulling past the top asks the log again.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Style
import Tarvolen.Controls
import Tarvolen.Account.Views

Item {
    id: page
    objectName: "trafficDetailsPage"
    // A TrafficDetailsState.
    property QtObject traffic
    readonly property bool shown: traffic && (traffic.body === "list" || traffic.body === "empty")

    PanelLoadingView { anchors.centerIn: parent; visible: page.traffic && page.traffic.body === "loading" }
    PanelErrorView {
        anchors.centerIn: parent
        width: parent.width - 40
        visible: page.traffic && page.traffic.body === "failed"
        errorText: page.traffic ? page.traffic.errorText : ""
        onRetry: page.traffic.retry()
    }

    ListView {
        id: list
        objectName: "trafficRecords"
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        visible: page.shown
        clip: true
        model: page.shown ? page.traffic.records : null
        reuseItems: true
        ScrollBar.vertical: ScrollBar {}
        onDragEnded: if (contentY < -60 && page.traffic) page.traffic.refresh()

        header: ColumnLayout {
            width: list.width
            spacing: 12
            Item { implicitHeight: 4 }
            Label { text: Messages.text("trafficDetails"); font.pixelSize: 22; font.bold: true }
            Flow {
                id: tiles
                objectName: "trafficTiles"
                Layout.fillWidth: true
                spacing: 12
                readonly property real tileWidth: page.traffic ? page.traffic.tileWidth(width) : width
                Repeater {
                    model: page.traffic ? page.traffic.tiles : []
                    Rectangle {
                        objectName: "trafficTile"
                        required property var modelData
                        width: tiles.tileWidth
                        height: 76
                        radius: 12
                        color: ControlsLogic.role(Theme.colors, "surfaceContainer")
                        RowLayout {
                            anchors.fill: parent
                            anchors.margins: 12
                            spacing: 12
                            PlainLabel { text: modelData.icon; font.pixelSize: 22 }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                PlainLabel { text: modelData.label; color: page.Material.hintTextColor }
                                PlainLabel { objectName: "tileValue"; text: modelData.value; font.pixelSize: 18; font.bold: true }
                            }
                        }
                    }
                }
            }
            Label { text: Messages.text("currentMonthTraffic"); font.pixelSize: 16; font.bold: true }
            ColumnLayout {
                objectName: "noTrafficRecords"
                Layout.fillWidth: true
                Layout.topMargin: 24
                visible: page.traffic && page.traffic.body === "empty"
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "◔"
                    font.pixelSize: 52
                    color: page.Material.hintTextColor
                }
                Label { Layout.alignment: Qt.AlignHCenter; text: Messages.text("noTrafficRecords") }
            }
            Item { implicitHeight: 4 }
        }
        delegate: ColumnLayout {
            id: row
            objectName: "trafficRecord"
            required property string title
            required property string estimate
            required property string billed
            required property string total
            required property string rate
            required property bool dividerAfter
            width: list.width
            spacing: 0
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: content.implicitHeight + 24
                radius: 12
                color: ControlsLogic.role(Theme.colors, "surfaceContainerLow")
                RowLayout {
                    id: content
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 12
                    Rectangle {
                        implicitWidth: 36
                        implicitHeight: 36
                        radius: 18
                        color: ControlsLogic.role(Theme.colors, "primaryContainer")
                        Label { anchors.centerIn: parent; text: "⇅" }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { objectName: "recordTitle"; text: row.title; font.bold: true }
                        Label {
                            visible: row.estimate !== ""
                            Layout.fillWidth: true
                            text: row.estimate
                            wrapMode: Text.Wrap
                            font.pixelSize: 12
                            color: page.Material.hintTextColor
                        }
                        Label { Layout.fillWidth: true; text: row.billed; wrapMode: Text.Wrap; font.pixelSize: 12 }
                    }
                    ColumnLayout {
                        spacing: 2
                        Label { Layout.alignment: Qt.AlignRight; text: row.total }
                        Label { Layout.alignment: Qt.AlignRight; text: row.rate; font.pixelSize: 12 }
                    }
                }
            }
            Rectangle {
                objectName: "traffic-day-divider"
                visible: row.dividerAfter
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.bottomMargin: 8
                implicitHeight: 1
                color: ControlsLogic.role(Theme.colors, "outlineVariant")
                opacity: 0.8
            }
            Item { visible: !row.dividerAfter; implicitHeight: 8 }
        }
    }
}
