// The custom rule editor sheet: a navigator of its own whose first page is the form and over which the four
// pickers open; a back request closes a picker first, else goes through the editor's close; a tap beside the panel
// asks first while a picker is open. Every page inside closes the whole sheet. The initial rule is read after the
// first frame.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Editors.Override

Item {
    id: sheet
    objectName: "ruleEditorSheet"
    property RuleEditorState editor
    // As wide as the window, so that a tap beside the panel lands on this sheet's own area.
    implicitWidth: Window.window ? Window.window.width : 400
    implicitHeight: Window.window ? Window.window.height : 600
    readonly property StackView navigator: inner
    // The scope the sheet was shown in (none: shown as a page).
    property SheetScope outerScope: null
    readonly property bool isSide: outerScope !== null && outerScope.type === SheetType.SideSheet

    function close() { AppDialogs.closeSheet(sheet, undefined) }
    // handleRuleEditorBack: a picker first, else the editor's close.
    function back() {
        if (inner.depth > 1) inner.pop()
        else if (editor) editor.requestClose()
    }
    // handleRuleEditorOutsideTap.
    function outsideTap() {
        if (!editor) return
        if (inner.depth > 1) editor.confirmExitThenClose()
        else editor.requestClose()
    }

    Connections {
        target: sheet.editor
        function onCloseRequested() { sheet.close() }
    }
    function attach() {
        if (!sheet.editor) return
        sheet.editor.context = sheet
        // After the first frame; takeInitial keeps only its first call.
        Qt.callLater(() => { if (sheet.editor) sheet.editor.takeInitial() })
    }
    Component.onCompleted: { outerScope = SheetLayout.scopeOf(sheet.parent); attach() }
    onEditorChanged: attach()

    // The sheet's route never pops directly: a back request for it goes through the sheet's own back.
    PopGuard {
        anchors.fill: parent
        focus: true
        handler: function(context) { sheet.back(); return false }
        MouseArea {
            objectName: "outsideArea"
            anchors.fill: parent
            onClicked: sheet.outsideTap()
        }
        Pane {
            id: panel
            objectName: "ruleEditorPanel"
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.right: parent.right
            width: sheet.isSide ? Math.min(400, sheet.width) : sheet.width
            padding: 0
            Material.elevation: 2
            focus: true
            Keys.onEscapePressed: sheet.back()
            Keys.onBackPressed: sheet.back()
            // In place of the sheet's scope: the same type, and a close that closes the whole sheet.
            SheetScope {
                id: innerScope
                anchors.fill: parent
                Component.onCompleted: replace(sheet.outerScope ? sheet.outerScope.type : SheetType.Page,
                                               function(result) { sheet.close() })
                // Made by the navigator, so it is destroyed with it rather than handed back without a parent.
                Component {
                    id: formPage
                    RuleEditorPage { editor: sheet.editor; navigator: inner; sheetType: innerScope.type }
                }
                StackView {
                    id: inner
                    objectName: "ruleEditorNavigator"
                    anchors.fill: parent
                    initialItem: formPage
                }
            }
        }
    }
}
