// The dashboard's node picker: the visible groups as chips, search, sort and the hide-unavailable filter, the
// shown group's nodes as tiles, and the group delay test. Its state lives in NodeDialogState.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Screens.Dashboard

Popup {
    id: dialog
    property alias state: nodeState
    readonly property Item host: parent
    readonly property bool compactLayout: host ? host.width < 600 : true
    readonly property real inset: compactLayout ? 12 : 24
    modal: true
    focus: true
    width: host ? Math.min(760, host.width - 2 * inset) : 360
    height: host ? Math.min(590, host.height - 2 * inset) : 480
    x: host ? (host.width - width) / 2 : 0
    y: host ? (host.height - height) / 2 : 0
    padding: 12
    onOpened: Qt.callLater(nodeState.opened)
    background: Rectangle {
        radius: 28
        color: dialog.Material.background
        opacity: dialog.Material.theme === Material.Dark ? 0.86 : 0.96
    }

    NodeDialogState {
        id: nodeState
        onTestFinished: function(ok) { testRun.finished(ok) }
    }
    QtObject {
        id: testRun
        signal finished(bool ok)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 54
            height: 4
            radius: 2
            color: Qt.rgba(0.5, 0.5, 0.5, 0.4)
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Text {
                visible: !dialog.compactLayout
                text: "⤳"
                font.pixelSize: 18
                color: dialog.Material.accent
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    textFormat: Text.PlainText
                    objectName: "dialogTitle"
                    Layout.fillWidth: true
                    text: nodeState.title
                    font.pixelSize: 18
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    color: dialog.Material.foreground
                }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: nodeState.description
                    wrapMode: Text.Wrap
                    maximumLineCount: dialog.compactLayout ? 2 : 4
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: dialog.Material.hintTextColor
                }
            }
            CaptionIconButton {
                objectName: "delayTestButton"
                icon: "⏱"
                caption: Messages.text("delayTest")
                busy: nodeState.testing
                enabledAction: nodeState.hasGroup && !nodeState.testing
                showCaption: !dialog.compactLayout
                onPressed: nodeState.runDelayTest()
            }
            CaptionIconButton {
                icon: "✕"
                caption: qsTr("Close")
                showCaption: !dialog.compactLayout
                onPressed: dialog.close()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            visible: nodeState.groupNames.length > 0
            spacing: 4
            ListView {
                id: chips
                objectName: "groupChips"
                Layout.fillWidth: true
                Layout.preferredHeight: 40
                orientation: ListView.Horizontal
                spacing: 3
                clip: true
                model: nodeState.groupNames
                delegate: SegmentChip {
                    required property string modelData
                    label: modelData
                    selected: modelData === nodeState.groupName
                    onTapped: nodeState.selectDialogGroup(modelData)
                }
                NumberAnimation {
                    id: centre
                    target: chips
                    property: "contentX"
                    duration: 280
                    easing.type: Easing.Bezier
                    easing.bezierCurve: [0.215, 0.61, 0.355, 1, 1, 1]
                }
                // Scrolls the chip of `index` into the middle of the row.
                function centreOn(index) {
                    const item = itemAtIndex(index)
                    if (!item)
                        return
                    const to = Math.max(0, Math.min(contentWidth - width, item.x + item.width / 2 - width / 2))
                    centre.from = contentX
                    centre.to = to
                    centre.restart()
                }
            }
            ToolButton {
                Layout.preferredWidth: 44
                Layout.preferredHeight: 44
                text: "☰"
                ToolTip.visible: hovered
                ToolTip.text: Messages.text("allProxyGroups")
                onClicked: allGroups.open()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            TextField {
                id: search
                objectName: "searchField"
                Layout.fillWidth: true
                Layout.preferredHeight: 34
                placeholderText: "🔍 " + Messages.text("searchNodes")
                text: nodeState.searchText
                onTextEdited: nodeState.searchText = text
                rightPadding: clear.visible ? clear.width + 4 : 8
                ToolButton {
                    id: clear
                    anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                    visible: nodeState.searchText.length > 0
                    text: "✕"
                    onClicked: nodeState.searchText = ""
                }
            }
            ToolButton {
                id: sortButton
                text: "⇅"
                ToolTip.visible: hovered
                ToolTip.text: Messages.text("sortNodes")
                onClicked: sortMenu.open()
                Menu {
                    id: sortMenu
                    Repeater {
                        model: [Messages.text("sortDefault"), Messages.text("sortByLatency"), Messages.text("sortByName")]
                        MenuItem {
                            required property string modelData
                            required property int index
                            text: modelData
                            checkable: true
                            checked: nodeState.sortMode === index
                            onTriggered: nodeState.sortMode = index
                        }
                    }
                }
            }
            CheckBox {
                text: Messages.text("hideUnavailableNodes")
                checked: nodeState.hideUnavailable
                onToggled: nodeState.hideUnavailable = checked
            }
            Text {
                textFormat: Text.PlainText
                objectName: "countText"
                visible: nodeState.hasGroup
                text: nodeState.countText
                color: dialog.Material.hintTextColor
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            GridView {
                id: grid
                objectName: "nodeGrid"
                anchors.fill: parent
                visible: nodeState.nodes.count > 0
                clip: true
                readonly property int columns: dialog.compactLayout ? 2 : (width >= 560 ? 2 : 1)
                cellWidth: width / columns
                cellHeight: 54 + 8
                model: nodeState.nodes
                delegate: Item {
                    id: cell
                    required property string name
                    required property string title
                    required property string innerText
                    required property bool nested
                    required property var delay
                    required property bool hasDelay
                    required property int shownDelay
                    required property bool selected
                    required property bool unavailable
                    width: grid.cellWidth
                    height: grid.cellHeight
                    NodeTile {
                        anchors { fill: parent; margins: 4 }
                        name: cell.name
                        title: cell.title
                        innerText: cell.innerText
                        nested: cell.nested
                        delay: cell.delay
                        hasDelay: cell.hasDelay
                        shownDelay: cell.shownDelay
                        selected: cell.selected
                        unavailable: cell.unavailable
                        compact: dialog.compactLayout
                        onPicked: nodeState.selectNode(cell.name)
                        onTestRequested: nodeState.testNode(cell.name)
                    }
                }
            }
            Column {
                anchors.centerIn: parent
                visible: nodeState.nodes.count === 0
                spacing: 8
                Text {
                    textFormat: Text.PlainText
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: nodeState.noMatches ? "⌕" : "☁"
                    font.pixelSize: 32
                    color: dialog.Material.hintTextColor
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "emptyText"
                    width: Math.min(320, dialog.width - 48)
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: nodeState.emptyText
                    color: dialog.Material.hintTextColor
                }
            }
        }
    }

    // The list of every visible group; a pick shows that group and scrolls its chip into the middle.
    Drawer {
        id: allGroups
        edge: Qt.BottomEdge
        parent: dialog.host
        width: dialog.host ? dialog.host.width : 360
        height: Math.min(520, list.contentHeight + 72)
        background: Rectangle {
            radius: 28
            color: dialog.Material.background
        }
        Column {
            anchors.fill: parent
            anchors.margins: 12
            Text {
                text: Messages.text("allProxyGroups")
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: dialog.Material.foreground
            }
            Rectangle { width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
            ListView {
                id: list
                width: parent.width
                height: parent.height - 30
                clip: true
                model: nodeState.groupNames
                delegate: ItemDelegate {
                    required property string modelData
                    required property int index
                    width: ListView.view.width
                    text: (modelData === nodeState.groupName ? "✔ " : "◇ ") + modelData
                    highlighted: modelData === nodeState.groupName
                    onClicked: {
                        allGroups.close()
                        if (!dialog.opened)
                            return
                        nodeState.selectDialogGroup(modelData)
                        const at = index
                        Qt.callLater(function() { if (dialog.opened) chips.centreOn(at) })
                    }
                }
            }
        }
    }
}
