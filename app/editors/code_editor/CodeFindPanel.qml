// The editor's find panel: the search field (256 characters at most) with the case and pattern toggles, the
// result ("none" or "3/17"), previous, next and close. Takes no space while no search is open.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvolen.Editors.CodeEditor

Pane {
    id: panel
    objectName: "findPanel"
    property CodeEditorState editor
    visible: editor && editor.findOpen
    implicitHeight: visible ? 60 : 0
    padding: 8

    RowLayout {
        anchors.fill: parent
        spacing: 8
        TextField {
            id: field
            objectName: "findField"
            Layout.fillWidth: true
            Layout.maximumWidth: 360
            maximumLength: panel.editor ? panel.editor.findMaxLength : 256
            text: panel.editor ? panel.editor.findText : ""
            onTextEdited: panel.editor.findText = text
            onAccepted: { panel.editor.submitFind(); field.forceActiveFocus() }
        }
        Button {
            objectName: "caseToggle"
            text: "Aa"
            flat: !(panel.editor && panel.editor.caseSensitive)
            implicitWidth: 28
            implicitHeight: 28
            onClicked: panel.editor.caseSensitive = !panel.editor.caseSensitive
        }
        Button {
            objectName: "regexToggle"
            text: ".*"
            flat: !(panel.editor && panel.editor.regularExpression)
            implicitWidth: 28
            implicitHeight: 28
            onClicked: panel.editor.regularExpression = !panel.editor.regularExpression
        }
        Label {
            textFormat: Text.PlainText
            objectName: "findResult"
            text: panel.editor ? panel.editor.findResultText : ""
        }
        Item { Layout.fillWidth: true }
        ToolButton {
            objectName: "findPrevious"
            text: "\u2191"
            enabled: panel.editor && panel.editor.hasFindResult
            onClicked: panel.editor.findPrevious()
        }
        ToolButton {
            objectName: "findNext"
            text: "\u2193"
            enabled: panel.editor && panel.editor.hasFindResult
            onClicked: panel.editor.findNext()
        }
        ToolButton {
            objectName: "findClose"
            text: "\u2715"
            onClicked: panel.editor.closeFind()
        }
    }
}
