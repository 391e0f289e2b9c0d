// A profile's custom proxy groups: "Add" in the title bar, one row per stored group (icon, name, type, the
// abnormal mark and a drag handle); a tap opens the editor sheet for the group, "Add" for a new one.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Editors.ProxyGroups

PageScaffold {
    id: page
    objectName: "proxyGroupsPage"
    property alias profileId: groupsState.profileId
    readonly property ProxyGroupsPageState pageState: groupsState
    title: groupsState.title

    ProxyGroupsPageState { id: groupsState }

    function openEditor(editor) {
        if (!editor) return
        AppDialogs.showSideSheet(Qt.resolvedUrl("ProxyGroupEditorSheet.qml"), { editor: editor }, 100000, false,
                                 (hasResult, result) => {})
    }

    actions: [
        Button {
            objectName: "addButton"
            highlighted: true
            text: Messages.text("add")
            onClicked: page.openEditor(groupsState.newEditor())
        },
        Item { width: 8; height: 1 }
    ]

    Item {
        anchors.fill: parent
        EmptyStateView {
            objectName: "groupsEmpty"
            anchors.fill: parent
            visible: groupsState.count === 0
            label: groupsState.emptyText
        }
        ListView {
            id: list
            objectName: "groupRows"
            anchors.fill: parent
            anchors.margins: 16
            visible: groupsState.count > 0
            clip: true
            interactive: !dragging
            property bool dragging: false
            readonly property real rowHeight: 64
            model: groupsState.rows
            delegate: Item {
                id: slot
                required property var modelData
                required property int index
                width: ListView.view.width
                height: list.rowHeight
                z: handle.drag.active ? 2 : 1
                ItemDelegate {
                    id: entry
                    objectName: "groupRow"
                    width: slot.width
                    height: slot.height
                    scale: handle.drag.active ? 1.02 : 1.0
                    Behavior on scale {
                        NumberAnimation { duration: 150; easing.type: Easing.BezierSpline
                                          easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
                    }
                    onClicked: page.openEditor(groupsState.editorFor(slot.index))
                    contentItem: RowLayout {
                        spacing: 12
                        Image {
                            Layout.preferredWidth: 32
                            Layout.preferredHeight: 32
                            source: slot.modelData.icon && slot.modelData.icon.length > 0 ? slot.modelData.icon : ""
                            fillMode: Image.PreserveAspectFit
                            asynchronous: true
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            PlainLabel {
                                Layout.fillWidth: true
                                text: slot.modelData.name
                                elide: Text.ElideRight
                                maximumLineCount: 1
                            }
                            PlainLabel {
                                Layout.fillWidth: true
                                text: slot.modelData.typeName
                                opacity: 0.6
                                font.pixelSize: 12
                            }
                        }
                        ToolButton {
                            objectName: "groupAbnormal"
                            visible: slot.modelData.invalid === true
                            text: "\u24D8"
                            Material.foreground: Material.color(Material.Red)
                            onClicked: AppDialogs.showConfirm(Messages.text("proxyGroupDetectedAbnormal"), null)
                        }
                        Label {
                            text: "\u2261"
                            font.pixelSize: 20
                            MouseArea {
                                id: handle
                                anchors.fill: parent
                                anchors.margins: -8
                                drag.target: entry
                                drag.axis: Drag.YAxis
                                drag.threshold: 2
                                preventStealing: true
                                drag.onActiveChanged: {
                                    list.dragging = drag.active
                                    if (drag.active) return
                                    const centre = slot.y + entry.y + slot.height / 2
                                    const to = groupsState.dropIndex(slot.index, centre, slot.height)
                                    entry.y = 0
                                    if (to !== slot.index) groupsState.move(slot.index, to)
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
