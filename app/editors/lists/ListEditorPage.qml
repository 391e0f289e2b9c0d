// The list editor: the opener's texts as reorderable rows; Add and Edit in the fields dialog (duplicates and empty
// texts refused), Select all and Delete over the page's selection, Reset after confirmation. Leaving with nothing
// selected closes the page with the list (finished, and the enclosing sheet or route gets it); leaving with a
// selection only clears it. The page itself writes no setting.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Controls as Controls
import Tarvolen.Editors.Lists

PageScaffold {
    id: page
    objectName: "listEditorPage"
    // The opener's value: texts (list page) or [{key, value}] (key-value page).
    property var items: []
    property bool keyValue: false
    // The most characters of one item (value of the key-value page), and of a key.
    property int maxLength: 512
    property int keyMaxLength: 512
    readonly property ListEditorState editor: editorState
    signal finished(var value)

    ListEditorState {
        id: editorState
        keyValue: page.keyValue
        Component.onCompleted: items = page.items
    }

    function leave() {
        if (!editorState.leave()) return false
        const value = editorState.items
        page.finished(value)
        AppDialogs.closeSheet(page, value)
        return true
    }
    // The scaffold's back (system back, Escape in the page) comes here.
    onCloseRequested: leave()

    // Add (no index) or edit the row at `index`.
    function editItem(index) {
        const editing = index !== undefined && index >= 0
        const row = editing ? editorState.rows[index] : null
        const check = t => { const m = editorState.checkText(t, editing ? index : -1); return m === "" ? null : m }
        const props = {
            title: Messages.text(editing ? "edit" : "add"),
            keyField: page.keyValue ? { label: Messages.text("key"), value: row ? row.key : "", validator: check } : null,
            valueField: page.keyValue ? { label: Messages.text("value"), value: row ? row.value : "" }
                                      : { label: Messages.text("value"), value: row ? row.key : "", validator: check },
            keyMaxLength: page.keyMaxLength,
            valueMaxLength: page.keyValue ? 2048 : page.maxLength
        }
        AppDialogs.showDialog("KeyValueDialog", props, (has, r) => { if (has) editorState.applyEdit(editing ? index : -1, r) })
    }
    function resetPage() {
        AppDialogs.showConfirm(Messages.text("resetPageChangesTip"), (has, ok) => { if (has && ok === true) editorState.reset() })
    }

    appBar: Component {
        Item {
            ToolButton {
                id: leaveButton
                objectName: "leaveButton"
                x: 4
                anchors.verticalCenter: parent.verticalCenter
                text: "\u2190"
                Accessible.name: Messages.text("back")
                onClicked: page.leave()
            }
            Label {
                objectName: "pageTitle"
                x: leaveButton.x + leaveButton.width + 8
                width: parent.width - x - 64
                anchors.verticalCenter: parent.verticalCenter
                text: page.title
                elide: Text.ElideRight
                font.pixelSize: 22
            }
            ToolButton {
                objectName: "deleteButton"
                visible: editorState.hasSelection
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "\u2715"
                Accessible.name: Messages.text("delete")
                highlighted: true
                onClicked: editorState.deleteSelected()
            }
            ToolButton {
                objectName: "resetButton"
                visible: editorState.canReset
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "\u21BA"
                highlighted: true
                onClicked: page.resetPage()
            }
        }
    }

    floatingActionButton: Component {
        Button {
            objectName: editorState.hasSelection ? "selectAllButton" : "addButton"
            highlighted: editorState.hasSelection
            text: Messages.text(editorState.hasSelection ? "selectAll" : "add")
            onClicked: editorState.hasSelection ? editorState.selectAll() : page.editItem()
        }
    }

    Item {
        anchors.fill: parent
        EmptyStateView {
            anchors.fill: parent
            visible: editorState.count === 0
            label: Messages.text("noData")
        }
        ReorderableRows {
            objectName: "editorRows"
            visible: editorState.count > 0
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.topMargin: 16
            anchors.bottomMargin: 80
            editor: editorState
            showValues: page.keyValue
            openHandler: i => page.editItem(i)
        }
    }
}
