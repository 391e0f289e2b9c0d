// The group editor's form: "Add proxy group" or "Edit proxy group" with the check action, then the General,
// Proxies, Other and (for a stored group) Action sections, every row a state of the editor.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Editors.ProxyGroups

SheetScaffold {
    id: form
    objectName: "proxyGroupEditorPage"
    property ProxyGroupEditorState editor
    property StackView navigator
    title: editor ? editor.title : ""
    actions: [{ icon: "\u2713", onPressed: () => form.editor.saveAndClose() }]
    backHandler: () => form.editor.requestClose()

    function openPicker(kind) {
        navigator.push(Qt.resolvedUrl("MemberView.qml"), { editor: form.editor, navigator: form.navigator, kind: kind })
    }
    function run(key) {
        switch (key) {
        case "proxyType": editor.chooseType(); break
        case "icon": {
            const page = navigator.push(Qt.resolvedUrl("IconEditDialog.qml"), { icon: editor.iconText() })
            // Only the page's own two ways give a result; leaving it otherwise changes nothing.
            page.finished.connect(result => {
                form.editor.setIcon(result)
                form.navigator.pop()
            })
            break
        }
        case "selectProxies": openPicker(ProxyGroupMembersState.EditProxies); break
        case "selectProxyProviders": openPicker(ProxyGroupMembersState.EditProviders); break
        case "delete": editor.deleteGroup(); break
        default: editor.toggle(key)
        }
    }

    ListView {
        id: body
        objectName: "editorRows"
        clip: true
        model: form.editor ? form.editor.layout : []
        spacing: 8
        delegate: ColumnLayout {
            id: sectionItem
            required property var modelData
            width: ListView.view.width
            spacing: 0
            PlainLabel {
                Layout.leftMargin: 16
                text: sectionItem.modelData.title
                font.bold: true
                color: Material.accent
            }
            Repeater {
                model: sectionItem.modelData.rows
                delegate: ItemDelegate {
                    id: row
                    required property var modelData
                    // The row's current state; its kind, label and limits stay as the sheet opened.
                    readonly property var live: (form.editor && form.editor.values[modelData.key]) || modelData
                    objectName: "row_" + modelData.key
                    Layout.fillWidth: true
                    onClicked: if (modelData.kind !== "text" && modelData.kind !== "number") form.run(modelData.key)
                    contentItem: RowLayout {
                        spacing: 16
                        PlainLabel {
                            text: row.modelData.label
                            color: row.modelData.kind === "action" ? Material.color(Material.Red) : Material.foreground
                        }
                        Item { Layout.fillWidth: true; height: 1 }
                        TextField {
                            objectName: "field_" + row.modelData.key
                            visible: row.modelData.kind === "text" || row.modelData.kind === "number"
                            Layout.preferredWidth: 200
                            horizontalAlignment: TextInput.AlignRight
                            placeholderText: row.modelData.hint || ""
                            maximumLength: row.modelData.limit || 32767
                            validator: row.modelData.kind === "number" ? digits : null
                            inputMethodHints: row.modelData.kind === "number" ? Qt.ImhDigitsOnly
                                              : row.modelData.key === "testUrl" ? Qt.ImhUrlCharactersOnly
                                              : Qt.ImhNone
                            // Set once: the row's text is the field's own from then on.
                            Component.onCompleted: text = row.live.value || ""
                            onTextEdited: row.modelData.kind === "number" ? form.editor.setNumber(row.modelData.key, text)
                                                                           : form.editor.setText(row.modelData.key, text)
                            onAccepted: if (row.modelData.key === "name") form.editor.saveAndClose()
                            RegularExpressionValidator { id: digits; regularExpression: /[0-9]{0,10}/ }
                        }
                        PlainLabel {
                            visible: row.modelData.kind === "value"
                            text: row.live.value || ""
                            elide: Text.ElideRight
                            maximumLineCount: 2
                            Layout.maximumWidth: 200
                            opacity: row.live.absent === true ? 0.6 : 1
                        }
                        Switch {
                            objectName: "switch_" + row.modelData.key
                            visible: row.modelData.kind === "switch"
                            checked: row.live.on === true
                            onToggled: form.editor.toggle(row.modelData.key)
                        }
                        ToolButton {
                            visible: row.modelData.kind === "picker" && row.live.status === "invalid"
                            text: "\u24D8"
                            Material.foreground: Material.color(Material.Red)
                            onClicked: AppDialogs.showConfirm(row.live.invalidText, null)
                        }
                        PlainLabel {
                            visible: row.modelData.kind === "picker" && row.live.status !== "invalid"
                            text: row.live.status === "all" ? "\u2714" : String(row.live.count)
                        }
                        Label { visible: row.modelData.kind === "picker"; text: "\u203A" }
                    }
                }
            }
        }
    }
}
