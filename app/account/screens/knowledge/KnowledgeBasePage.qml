// The knowledge base: the search field over the article list, one expandable entry per matching article.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Account.Views
import Tarvolen.Account.Help

Item {
    id: page
    objectName: "knowledgeBasePage"
    // A KnowledgeBasePageState.
    property QtObject knowledge

    PanelLoadingView { anchors.fill: parent; visible: page.knowledge && page.knowledge.view === "loading" }
    PanelErrorView {
        anchors.centerIn: parent
        width: Math.min(460, parent.width - 40)
        visible: page.knowledge && page.knowledge.view === "failed"
        errorText: page.knowledge ? page.knowledge.errorText : ""
        onRetry: page.knowledge.retry()
    }
    Flickable {
        id: scroll
        anchors.fill: parent
        visible: page.knowledge && page.knowledge.view === "content"
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(900, scroll.width - 40)
            x: (scroll.width - width) / 2
            y: 20
            spacing: 12
            Label { text: Messages.text("knowledgeBase"); font.pixelSize: 22; font.bold: true }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: Messages.text("knowledgeDescription")
                color: page.Material.hintTextColor
            }
            RowLayout {
                Layout.fillWidth: true
                TextField {
                    id: search
                    objectName: "knowledgeSearch"
                    Layout.fillWidth: true
                    placeholderText: "🔍  " + Messages.text("searchKnowledge")
                    text: page.knowledge ? page.knowledge.searchText : ""
                    onTextEdited: if (page.knowledge) page.knowledge.searchText = text
                }
                ToolButton {
                    objectName: "knowledgeSearchClear"
                    visible: page.knowledge && page.knowledge.clearShown
                    text: "✕"
                    onClicked: page.knowledge.clearSearch()
                }
            }
            EmptyStateView {
                objectName: "noKnowledge"
                Layout.fillWidth: true
                Layout.preferredHeight: 160
                visible: page.knowledge && page.knowledge.noMatch
                label: "📖  " + Messages.text("noKnowledge")
            }
            Repeater {
                model: page.knowledge ? page.knowledge.entries : []
                delegate: Rectangle {
                    id: tile
                    objectName: "knowledgeArticleTile"
                    required property QtObject modelData
                    Layout.fillWidth: true
                    implicitHeight: tileColumn.implicitHeight + 2
                    radius: 12
                    color: "transparent"
                    border.color: page.Material.dividerColor
                    ColumnLayout {
                        id: tileColumn
                        width: parent.width
                        spacing: 0
                        ItemDelegate {
                            objectName: "knowledgeArticleHeader"
                            Layout.fillWidth: true
                            onClicked: tile.modelData.expanded = !tile.modelData.expanded
                            contentItem: RowLayout {
                                Label { text: "📄"; color: page.Material.accent }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    Label {
                                        Layout.fillWidth: true
                                        wrapMode: Text.Wrap
                                        textFormat: Text.PlainText
                                        text: tile.modelData.title
                                        font.bold: true
                                    }
                                    Label {
                                        Layout.fillWidth: true
                                        visible: text.length > 0
                                        textFormat: Text.PlainText
                                        text: tile.modelData.category
                                        color: page.Material.hintTextColor
                                    }
                                }
                                PlainLabel { text: tile.modelData.expanded ? "▴" : "▾" }
                            }
                        }
                        Item {
                            Layout.fillWidth: true
                            visible: tile.modelData.expanded
                            implicitHeight: content.implicitHeight + 20
                            ColumnLayout {
                                id: content
                                x: 20
                                width: parent.width - 40
                                BusyIndicator {
                                    Layout.alignment: Qt.AlignHCenter
                                    Layout.topMargin: 18
                                    Layout.bottomMargin: 18
                                    visible: tile.modelData.view === "loading"
                                    running: visible
                                }
                                Label {
                                    visible: tile.modelData.view === "failed"
                                    text: Messages.text("panelLoadFailed")
                                    color: page.Material.color(Material.Red)
                                }
                                Button {
                                    objectName: "knowledgeArticleRetry"
                                    visible: tile.modelData.view === "failed"
                                    text: "↻  " + Messages.text("retry")
                                    onClicked: tile.modelData.retry()
                                }
                                KnowledgeArticleBody {
                                    Layout.fillWidth: true
                                    visible: tile.modelData.view === "body"
                                    entry: tile.modelData
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
