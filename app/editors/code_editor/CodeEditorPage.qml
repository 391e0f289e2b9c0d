// The code editor page: a title field, Save and the menu in the title bar; the text with line numbers, the
// find panel above it and a progress indicator while the caller still loads the content.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Editors.CodeEditor

Item {
    id: page
    objectName: "codeEditorPage"
    property alias title: editorState.title
    property alias content: editorState.content
    property alias languages: editorState.languages
    property alias allowImport: editorState.allowImport
    property alias titleEditable: editorState.titleEditable
    property alias handler: editorState.handler
    readonly property CodeEditorState editor: editorState
    readonly property Item textArea: area

    CodeEditorState {
        id: editorState
        document: area.textDocument
        onCloseRequested: {
            const scope = SheetLayout.scopeOf(page)
            if (scope && scope.closeHandler) scope.closeHandler(editorState.currentText)
        }
        onMatchSelected: (start, end) => area.select(start, end)
    }

    SheetScaffold {
        anchors.fill: parent
        // A fixed title sits in the frame's own title bar; an editable one is the field below.
        title: editorState.titleEditable ? "" : editorState.titleText
        backHandler: function() { editorState.requestLeave() }

        ColumnLayout {
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 8
                TextField {
                    objectName: "titleField"
                    Layout.fillWidth: true
                    opacity: editorState.titleEditable ? 1 : 0
                    font.pixelSize: 22
                    background: null
                    placeholderText: Messages.text("unnamed")
                    readOnly: !editorState.titleEditable
                    text: editorState.titleText
                    onTextEdited: editorState.titleText = text
                }
                ToolButton {
                    objectName: "saveButton"
                    visible: !editorState.readOnly
                    enabled: editorState.saveEnabled
                    text: "\u2713"
                    onClicked: editorState.save()
                }
                ToolButton {
                    objectName: "menuButton"
                    text: "\u22ee"
                    onClicked: menu.popup(0, 20)
                    Menu {
                        id: menu
                        objectName: "editorMenu"
                        Instantiator {
                            model: menu.opened ? editorState.menuEntries() : []
                            delegate: MenuItem {
                                required property var modelData
                                text: modelData.text
                                enabled: modelData.enabled
                                onTriggered: page.runMenu(modelData)
                            }
                            onObjectAdded: (index, object) => menu.insertItem(index, object)
                            onObjectRemoved: (index, object) => menu.removeItem(object)
                        }
                    }
                    Menu {
                        id: fetchMenu
                        MenuItem { text: Messages.text("importUrl"); onTriggered: editorState.importFrom("importUrl") }
                        MenuItem { text: Messages.text("importFile"); onTriggered: editorState.importFrom("importFile") }
                    }
                }
            }

            CodeFindPanel {
                Layout.fillWidth: true
                editor: editorState
            }

            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true

                ScrollView {
                    id: scroll
                    anchors.fill: parent
                    anchors.rightMargin: 16
                    RowLayout {
                        spacing: 0
                        Column {
                            id: gutter
                            objectName: "lineNumbers"
                            Layout.alignment: Qt.AlignTop
                            Layout.topMargin: area.topPadding
                            Repeater {
                                model: editorState.lineCount
                                Label {
                                    required property int index
                                    width: 44
                                    height: area.font.pixelSize > 0 ? fontMetrics.lineSpacing : implicitHeight
                                    horizontalAlignment: Text.AlignRight
                                    rightPadding: 8
                                    text: index + 1
                                    font: area.font
                                    opacity: 0.5
                                }
                            }
                        }
                        TextArea {
                            id: area
                            objectName: "codeArea"
                            Layout.fillWidth: true
                            wrapMode: TextEdit.NoWrap
                            readOnly: editorState.readOnly
                            selectByMouse: true
                            persistentSelection: true
                            textFormat: TextEdit.PlainText
                            font.family: "JetBrains Mono"
                            font.pixelSize: 15
                            background: null
                            onPressed: event => {
                                if (event.button === Qt.RightButton)
                                    contextMenu.popupFor(selectionStart, selectionEnd)
                            }
                        }
                    }
                }
                FontMetrics { id: fontMetrics; font: area.font }

                Rectangle {
                    anchors.fill: parent
                    visible: editorState.loading
                    color: page.Material.background
                    BusyIndicator {
                        objectName: "loadingIndicator"
                        anchors.centerIn: parent
                        width: 200
                        height: 200
                        running: parent.visible
                    }
                }
            }
        }
    }

    Menu {
        id: contextMenu
        objectName: "contextMenu"
        property var keys: []
        function popupFor(start, end) {
            keys = editorState.contextMenuEntries(start, end)
            if (keys.length > 0) popup()
        }
        Repeater {
            model: contextMenu.keys
            MenuItem {
                required property string modelData
                text: Messages.text(modelData)
                onTriggered: {
                    if (modelData === "copy") area.copy()
                    else if (modelData === "paste") area.paste()
                    else if (modelData === "cut") area.cut()
                    else area.selectAll()
                }
            }
        }
    }

    function runMenu(entry) {
        if (entry.key === "search") editorState.openFind()
        else if (entry.key === "undo") editorState.undo()
        else if (entry.key === "redo") editorState.redo()
        else if (entry.key === "externalFetch") fetchMenu.popup()
    }
}
