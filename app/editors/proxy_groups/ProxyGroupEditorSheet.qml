// The group editor sheet: a tap beside the panel and a back request go through the editor's close handling (a
// picker page open: back closes only it, a tap asks first); the panel holds a navigator of its own whose first
// page is the form. The snapshot is taken after the first frame.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Editors.ProxyGroups

Item {
    id: sheet
    objectName: "proxyGroupEditorSheet"
    property ProxyGroupEditorState editor
    signal popRequested(var result)
    signal dismissRequested()
    // As wide as the window, so that a tap beside the panel lands on this sheet's own area.
    implicitWidth: Window.window ? Window.window.width : 400
    implicitHeight: Window.window ? Window.window.height : 600
    readonly property StackView navigator: inner

    function close() { AppDialogs.closeSheet(sheet, undefined) }
    // The sheet's back: the inner page first, else the editor's close.
    function back() {
        if (inner.depth > 1) inner.pop()
        else if (editor) editor.requestClose()
    }
    function outsideTap() {
        if (!editor) return
        if (inner.depth > 1) editor.confirmExitThenClose()
        else editor.requestClose()
    }

    Connections {
        target: sheet.editor
        function onCloseRequested() { sheet.close() }
    }
    // After the first frame; takeSnapshot keeps only its first call.
    function snapshotLater() { Qt.callLater(() => { if (sheet.editor) sheet.editor.takeSnapshot() }) }
    Component.onCompleted: snapshotLater()
    onEditorChanged: snapshotLater()

    MouseArea {
        objectName: "outsideArea"
        anchors.fill: parent
        onClicked: sheet.outsideTap()
    }
    Pane {
        id: panel
        objectName: "editorPanel"
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.right: parent.right
        width: Math.min(400, sheet.width)
        padding: 0
        Material.elevation: 2
        focus: true
        Keys.onEscapePressed: sheet.back()
        Keys.onBackPressed: sheet.back()
        StackView {
            id: inner
            objectName: "editorNavigator"
            anchors.fill: parent
            initialItem: ProxyGroupEditorPage { editor: sheet.editor; navigator: inner }
        }
    }
}
