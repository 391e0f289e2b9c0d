// The custom rule form: "Add rule" or "Edit rule" with the check action, then Basic info (type, content or rule
// set, split strategy or sub rule), Additional parameters for the types that take them, and Delete for a stored
// rule. The picker rows push their page on the sheet's navigator; a value that comes back is stored at once.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Editors.Override

SheetScaffold {
    id: form
    objectName: "ruleEditorPage"
    property RuleEditorState editor
    property StackView navigator
    property int sheetType: SheetType.Page
    title: editor ? editor.title : ""
    actions: [{ icon: "\u2713", onPressed: () => form.editor.saveAndClose() }]
    backHandler: () => form.editor.requestClose()

    // pickRuleAction, pickRuleTarget, pickRuleProvider, pickRuleSubRule: back from the page changes nothing.
    function openPicker(kind) {
        const page = navigator.push(Qt.resolvedUrl("RulePickerPage.qml"),
                                    { editor: form.editor, kind: kind, sheetType: form.sheetType })
        page.picked.connect(value => {
            form.editor.pick(kind, value)
            form.navigator.pop()
        })
        return page
    }

    component FormRow: ItemDelegate {
        id: row
        property string label
        property string value
        property bool picker: false
        property bool error: false
        property bool danger: false
        property alias trailing: trailingSlot.data
        Layout.fillWidth: true
        // The row has no text of its own: a screen reader names it by its label.
        Accessible.name: label
        Accessible.role: Accessible.Button
        Accessible.onPressAction: clicked()
        contentItem: RowLayout {
            spacing: 12
            Label {
                text: row.label
                color: row.danger ? Material.color(Material.Red) : Material.foreground
            }
            Item { Layout.fillWidth: true; height: 1 }
            Row { id: trailingSlot; spacing: 4 }
            Label {
                visible: row.value.length > 0
                Layout.maximumWidth: 200
                text: row.value
                elide: Text.ElideRight
                maximumLineCount: 1
                color: row.error ? Material.color(Material.Red) : Material.hintTextColor
            }
            Label {
                visible: row.picker
                text: "\u203A"
                color: row.error ? Material.color(Material.Red) : Material.hintTextColor
            }
        }
    }

    Flickable {
        id: formBody
        objectName: "ruleEditorRows"
        clip: true
        contentHeight: column.implicitHeight + (form.sheetType === SheetType.BottomSheet ? 68 : 10)
        ColumnLayout {
            id: column
            width: formBody.width
            spacing: 0
            Label { Layout.leftMargin: 16; text: Messages.text("basicInfo"); font.bold: true; color: Material.accent }
            FormRow {
                objectName: "row_proxyType"
                label: Messages.text("proxyType")
                value: form.editor ? form.editor.ruleAction : ""
                picker: true
                onClicked: form.openPicker("ruleAction")
            }
            FormRow {
                objectName: "row_ruleSet"
                visible: form.editor !== null && form.editor.payloadRow === "ruleSet"
                label: Messages.text("ruleSet")
                value: form.editor ? form.editor.ruleSetText : ""
                picker: true
                onClicked: form.openPicker("ruleProvider")
            }
            FormRow {
                objectName: "row_content"
                visible: form.editor !== null && form.editor.payloadRow === "content"
                label: Messages.text("content")
                trailing: TextField {
                    id: contentField
                    objectName: "field_content"
                    width: 200
                    horizontalAlignment: TextInput.AlignRight
                    background: null
                    placeholderText: Messages.text("inputRuleContent")
                    maximumLength: form.editor ? form.editor.contentMaxLength : 1024
                    // Set once: the text is the field's own from then on, also while another type hides it.
                    Component.onCompleted: text = form.editor ? form.editor.content : ""
                    onTextEdited: form.editor.setContent(text)
                }
            }
            FormRow {
                objectName: "row_subRule"
                visible: form.editor !== null && form.editor.targetRow === "subRule"
                label: Messages.text("subRule")
                value: form.editor ? form.editor.subRuleText : ""
                picker: true
                onClicked: form.openPicker("subRule")
            }
            FormRow {
                objectName: "row_splitStrategy"
                visible: form.editor !== null && form.editor.targetRow === "splitStrategy"
                label: Messages.text("splitStrategy")
                value: form.editor ? form.editor.targetText : ""
                picker: true
                error: form.editor !== null && form.editor.targetInvalid
                onClicked: form.openPicker("ruleTarget")
                trailing: ToolButton {
                    objectName: "invalidTargetButton"
                    visible: form.editor !== null && form.editor.targetInvalid
                    width: 28
                    height: 28
                    text: "\u24D8"
                    Material.foreground: Material.color(Material.Red)
                    onClicked: AppDialogs.showConfirm(form.editor.invalidPolicyText, null)
                }
            }
            Label {
                visible: form.editor !== null && form.editor.showOptions
                Layout.leftMargin: 16
                Layout.topMargin: 8
                text: Messages.text("additionalParameters")
                font.bold: true
                color: Material.accent
            }
            FormRow {
                objectName: "row_noResolve"
                visible: form.editor !== null && form.editor.showOptions
                label: Messages.text("noResolveHostname")
                trailing: Switch {
                    objectName: "switch_noResolve"
                    checked: form.editor !== null && form.editor.noResolve
                    onToggled: form.editor.toggleNoResolve()
                }
            }
            FormRow {
                objectName: "row_src"
                visible: form.editor !== null && form.editor.showOptions
                label: Messages.text("matchSourceIp")
                trailing: Switch {
                    objectName: "switch_src"
                    checked: form.editor !== null && form.editor.src
                    onToggled: form.editor.toggleSrc()
                }
            }
            Label {
                visible: form.editor !== null && !form.editor.isNew
                Layout.leftMargin: 16
                Layout.topMargin: 8
                text: Messages.text("action")
                font.bold: true
                color: Material.accent
            }
            FormRow {
                objectName: "row_delete"
                visible: form.editor !== null && !form.editor.isNew
                label: Messages.text("delete")
                danger: true
                onClicked: form.editor.deleteRule()
            }
        }
    }
}
