// A profile's overrides: the mode cards with the mode's description, and in custom mode the proxy groups and
// custom rules with their counts and, when the profile's configuration has data and the profile none, quick fill.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Editors.Override

PageScaffold {
    id: page
    objectName: "profileOverridePage"
    // A number or its text; the sections below read it from their ProfileIdScope.
    property var profileId: -1
    readonly property OverridePageState pageState: overrideState
    title: Messages.text("override")
    isLoading: overrideState.busy
    // Back clears the added rules' selection first.
    function back() { if (!addedRulesBack()) return; page.closeRequested() }
    function addedRulesBack() { return overrideState.mode !== "standard" || addedRules.back() }
    // Pushed on the navigator that holds the page; a page opened as a route has none and opens its own.
    function openPage(url, properties) {
        if (page.StackView.view) page.StackView.view.push(url, properties || {})
        else Sheets.showPageOrSheet(url, properties || {}, 0, true, function() {})
    }

    OverridePageState { id: overrideState; context: modeHeader }

    ProfileIdScope {
        id: idScope
        objectName: "profileIdScope"
        anchors.fill: parent
        profileId: page.profileId
        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 8
            Label { id: modeHeader; text: Messages.text("overrideMode"); font.bold: true }
            RowLayout {
                spacing: 8
                Repeater {
                    model: [{ mode: "standard", label: "standard" }, { mode: "script", label: "script" },
                            { mode: "custom", label: "overwriteTypeCustom" }]
                    delegate: Button {
                        required property var modelData
                        objectName: "mode_" + modelData.mode
                        checkable: true
                        checked: overrideState.mode === modelData.mode
                        text: Messages.text(modelData.label)
                        onClicked: overrideState.setMode(modelData.mode)
                    }
                }
            }
            PlainLabel {
                objectName: "modeDescription"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: overrideState.modeDescription
                opacity: 0.8
            }
            ColumnLayout {
                id: addedRulesSection
                objectName: "addedRulesSection"
                visible: overrideState.mode === "standard"
                Layout.fillWidth: true
                ProfileAddedRulesState { id: addedRules; context: addedRulesSection }
                RowLayout {
                    Layout.fillWidth: true
                    Label { Layout.fillWidth: true; text: Messages.text("addedRules"); font.bold: true }
                    ToolButton {
                        objectName: "deleteRulesButton"
                        visible: addedRules.hasSelection
                        text: "\u2715"
                        Accessible.name: Messages.text("delete")
                        onClicked: addedRules.deleteSelected()
                    }
                    Button {
                        objectName: addedRules.hasSelection ? "selectAllRulesButton" : "addRuleButton"
                        flat: !addedRules.hasSelection
                        highlighted: addedRules.hasSelection
                        text: Messages.text(addedRules.hasSelection ? "selectAll" : "add")
                        onClicked: addedRules.hasSelection ? addedRules.selectAll() : addedRules.add()
                    }
                }
                Repeater {
                    model: addedRules.rows
                    delegate: ItemDelegate {
                        required property var modelData
                        required property int index
                        objectName: "addedRule"
                        Layout.fillWidth: true
                        highlighted: modelData.selected
                        text: modelData.typeName + "," + modelData.payload + "," + modelData.target
                        font.family: "JetBrainsMono"
                        onClicked: addedRules.tap(index)
                        onPressAndHold: addedRules.toggle(index)
                    }
                }
                ItemDelegate {
                    objectName: "controlGlobalAddedRules"
                    Accessible.name: Messages.text("controlGlobalAddedRules")
                    Accessible.role: Accessible.Button
                    Accessible.onPressAction: clicked()
                    Layout.fillWidth: true
                    text: Messages.text("controlGlobalAddedRules") + "  \u203A"
                    onClicked: page.openPage(Qt.resolvedUrl("GlobalRuleSwitchesPage.qml"),
                                             { profileId: overrideState.profileId })
                }
            }
            ColumnLayout {
                objectName: "scriptSection"
                visible: overrideState.mode === "script"
                Layout.fillWidth: true
                Label { text: Messages.text("overrideScript"); font.bold: true }
                Repeater {
                    model: overrideState.scripts
                    delegate: RadioButton {
                        required property var modelData
                        objectName: "script_" + modelData.id
                        text: modelData.label
                        checked: modelData.selected
                        onClicked: overrideState.toggleScript(modelData.id)
                    }
                }
                ItemDelegate {
                    objectName: "goToConfigureScript"
                    Accessible.name: Messages.text("goToConfigureScript")
                    Accessible.role: Accessible.Button
                    Accessible.onPressAction: clicked()
                    Layout.fillWidth: true
                    text: Messages.text("goToConfigureScript") + "  \u203A"
                    onClicked: page.openPage("qrc:/qt/qml/Tarvolen/Editors/Scripts/ScriptsPage.qml")
                }
            }
            ColumnLayout {
                objectName: "customSection"
                visible: overrideState.mode === "custom"
                Layout.fillWidth: true
                spacing: 8
                Label { text: Messages.text("custom"); font.bold: true }
                ItemDelegate {
                    objectName: "proxyGroupCard"
                    Accessible.name: Messages.text("proxyGroup")
                    Accessible.role: Accessible.Button
                    Accessible.onPressAction: clicked()
                    Layout.fillWidth: true
                    text: Messages.text("proxyGroup") + "  " + overrideState.groupCount
                    onClicked: page.openPage("qrc:/qt/qml/Tarvolen/Editors/ProxyGroups/ProxyGroupsPage.qml",
                                             { profileId: overrideState.profileId })
                }
                ItemDelegate {
                    objectName: "ruleCard"
                    Accessible.name: Messages.text("rule")
                    Accessible.role: Accessible.Button
                    Accessible.onPressAction: clicked()
                    Layout.fillWidth: true
                    text: Messages.text("rule") + "  " + overrideState.ruleCount
                    onClicked: page.openPage(Qt.resolvedUrl("CustomRulesPage.qml"),
                                             { profileId: overrideState.profileId })
                }
                RowLayout {
                    objectName: "quickFillCard"
                    visible: overrideState.showQuickFill
                    Layout.fillWidth: true
                    Label { Layout.fillWidth: true; text: Messages.text("configDataDetected") }
                    Button {
                        objectName: "quickFillButton"
                        text: Messages.text("quickFill")
                        onClicked: overrideState.quickFill()
                    }
                }
            }
            Item { Layout.fillHeight: true; width: 1 }
        }
    }
}
