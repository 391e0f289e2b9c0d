// The four member pickers of the group editor, by kind: the proxies or providers list (include-all switch,
// "Add", rows with a minus button, the invalid mark and a drag handle) and the add views (sections of names with a
// plus button). A marked row animates away; what is still pending applies when the view closes.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Editors.ProxyGroups

SheetScaffold {
    id: view
    objectName: "memberView"
    property ProxyGroupEditorState editor
    property int kind: ProxyGroupMembersState.EditProxies
    property StackView navigator
    // Held by a property: the frame's default property takes items only.
    readonly property ProxyGroupMembersState membersState: ProxyGroupMembersState {
        id: members
        kind: view.kind
        editor: view.editor
    }
    readonly property bool isEdit: kind === ProxyGroupMembersState.EditProxies
                                   || kind === ProxyGroupMembersState.EditProviders
    title: members.title
    canGoBack: true
    backHandler: () => view.navigator.pop()
    StackView.onRemoved: members.close()
    Component.onDestruction: members.close()

    readonly property Component rowComponent: Component {
        ItemDelegate {
            id: row
            property var rowData: ({})
            property string section: ""
            property int rowIndex: 0
            objectName: "member_" + (rowData.name || "")
            width: parent ? parent.width : 0
            // The exit animation of a marked row, then the removal's delay starts again.
            height: rowData.marked ? 0 : 56
            opacity: rowData.marked ? 0 : 1
            clip: true
            Behavior on height { NumberAnimation { duration: 400; onRunningChanged: if (!running && row.rowData.marked && view.isEdit) members.handleRealRemove() } }
            Behavior on opacity { NumberAnimation { duration: 400 } }
            contentItem: RowLayout {
                spacing: 8
                ToolButton {
                    objectName: "markButton"
                    visible: view.isEdit
                    text: "\u2212"
                    onClicked: members.mark(row.rowData.name, row.section)
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    PlainLabel { Layout.fillWidth: true; text: row.rowData.name || ""; elide: Text.ElideRight; maximumLineCount: 1 }
                    PlainLabel {
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: row.rowData.subtitle || ""
                        opacity: 0.8
                        font.pixelSize: 12
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                }
                ToolButton {
                    visible: row.rowData.invalid === true
                    text: "\u24D8"
                    Material.foreground: Material.color(Material.Red)
                    onClicked: AppDialogs.showConfirm(row.rowData.invalidText, null)
                }
                ToolButton {
                    objectName: "addButton"
                    visible: !view.isEdit
                    text: "+"
                    onClicked: members.mark(row.rowData.name, row.section)
                }
            }
        }
    }

    ColumnLayout {
        spacing: 8
        ItemDelegate {
            objectName: "includeAllCard"
            visible: view.isEdit
            Layout.fillWidth: true
            onClicked: members.toggleIncludeAll()
            contentItem: RowLayout {
                Label {
                    text: Messages.text(view.kind === ProxyGroupMembersState.EditProxies ? "includeAllProxies"
                                                                                          : "includeAllProxyProviders")
                }
                ToolButton {
                    text: "\u24D8"
                    onClicked: AppDialogs.showConfirm(Messages.text(
                        view.kind === ProxyGroupMembersState.EditProxies ? "includeAllProxiesTip"
                                                                         : "includeAllProxyProvidersTip"), null)
                }
                Item { Layout.fillWidth: true; height: 1 }
                Switch { checked: members.includeAll; onToggled: members.toggleIncludeAll() }
            }
        }
        RowLayout {
            visible: view.isEdit
            Layout.fillWidth: true
            Label {
                Layout.leftMargin: 16
                Layout.fillWidth: true
                text: Messages.text(view.kind === ProxyGroupMembersState.EditProxies ? "proxies" : "proxyProviders")
                font.bold: true
            }
            Button {
                objectName: "openAddButton"
                flat: true
                text: Messages.text("add")
                onClicked: view.navigator.push(Qt.resolvedUrl("MemberView.qml"), {
                    editor: view.editor, navigator: view.navigator,
                    kind: view.kind === ProxyGroupMembersState.EditProxies ? ProxyGroupMembersState.AddProxies
                                                                           : ProxyGroupMembersState.AddProviders })
            }
        }
        EmptyStateView {
            objectName: "membersEmpty"
            visible: members.empty
            Layout.fillWidth: true
            Layout.fillHeight: true
            label: members.emptyText
        }
        ListView {
            objectName: "memberRows"
            visible: !members.empty
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: view.isEdit ? [{ key: "", title: "", rows: members.rows }] : members.rows
            delegate: ColumnLayout {
                id: sectionItem
                required property var modelData
                width: ListView.view.width
                spacing: 0
                PlainLabel {
                    visible: text.length > 0
                    Layout.leftMargin: 16
                    text: sectionItem.modelData.title
                    font.bold: true
                }
                Repeater {
                    model: sectionItem.modelData.rows
                    delegate: Loader {
                        required property var modelData
                        required property int index
                        Layout.fillWidth: true
                        sourceComponent: view.rowComponent
                        onLoaded: {
                            item.rowData = Qt.binding(() => modelData)
                            item.section = sectionItem.modelData.key
                            item.rowIndex = index
                        }
                    }
                }
            }
        }
    }
}
