// The rule dialog: rule type, content (checked on Confirm or Enter), proxy policy and, for the types that take
// them, "Match source IP" and "No resolve hostname". Confirm gives the rule back; dismissing gives nothing.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Editors.Rules

CommonDialog {
    id: dialog
    objectName: "ruleDialog"
    signal popRequested(var result)
    signal dismissRequested()
    required property RuleDialogState dialogState
    title: dialogState.title
    readonly property real menuHeight: Math.min(320, Math.max(220, 0.42 * Window.height))

    Connections {
        target: dialog.dialogState
        function onAccepted() { dialog.popRequested(true) }
    }

    actions: [
        Button {
            objectName: "confirmButton"
            flat: true
            text: Messages.text("confirm")
            onClicked: dialog.dialogState.submit()
        }
    ]

    Column {
        width: parent.width
        spacing: 16
        ComboBox {
            objectName: "ruleTypeBox"
            width: parent.width
            model: dialog.dialogState.types
            textRole: "label"
            currentIndex: dialog.dialogState.typeIndex
            onActivated: index => dialog.dialogState.typeIndex = index
            popup.height: Math.min(dialog.menuHeight, popup.contentItem.implicitHeight)
            contentItem: Label { leftPadding: 12; text: parent.displayText; elide: Text.ElideRight
                                 verticalAlignment: Text.AlignVCenter }
        }
        Column {
            width: parent.width
            TextField {
                objectName: "ruleContentField"
                width: parent.width
                placeholderText: dialog.dialogState.contentHint
                maximumLength: dialog.dialogState.contentMaxLength
                text: dialog.dialogState.content
                onTextEdited: dialog.dialogState.content = text
                onAccepted: dialog.dialogState.submit()
            }
            PlainLabel {
                objectName: "ruleContentError"
                visible: text.length > 0
                text: dialog.dialogState.contentError
                color: Material.color(Material.Red)
            }
        }
        Column {
            width: parent.width
            ComboBox {
                id: policyBox
                objectName: "rulePolicyBox"
                width: parent.width
                model: dialog.dialogState.policies
                textRole: "name"
                displayText: dialog.dialogState.policy
                popup.height: Math.min(dialog.menuHeight, popup.contentItem.implicitHeight)
                onActivated: index => dialog.dialogState.policy = dialog.dialogState.policies[index].name
                delegate: ItemDelegate {
                    required property var modelData
                    width: policyBox.width
                    contentItem: Row {
                        spacing: 12
                        PlainLabel { width: 18; text: modelData.kind === "group" ? "\u2261" : modelData.kind === "proxy" ? "\u25CE" : "\u2192" }
                        PlainLabel { text: modelData.name }
                    }
                }
            }
            PlainLabel {
                objectName: "rulePolicyError"
                visible: text.length > 0
                text: dialog.dialogState.policyError
                color: Material.color(Material.Red)
            }
        }
        Column {
            visible: dialog.dialogState.showOptions
            width: parent.width
            topPadding: -8
            CheckBox {
                objectName: "srcOption"
                text: Messages.text("matchSourceIp")
                checked: dialog.dialogState.src
                onToggled: dialog.dialogState.src = checked
            }
            CheckBox {
                objectName: "noResolveOption"
                text: Messages.text("noResolveHostname")
                checked: dialog.dialogState.noResolve
                onToggled: dialog.dialogState.noResolve = checked
            }
        }
    }
}
