// One article's body: rich-text runs written by the application's own document (no picture, no raw HTML) and
// the pictures between them, each an ArticleImageView; taps on links go to the entry's link policy.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Account.Views

ColumnLayout {
    id: body
    objectName: "knowledgeArticleBody"
    // A KnowledgeArticleEntry.
    property QtObject entry
    spacing: 8

    Label {
        objectName: "knowledgeNoData"
        visible: body.entry && body.entry.noData
        text: Messages.text("noData")
        color: body.Material.hintTextColor
    }
    Repeater {
        model: body.entry && !body.entry.noData ? body.entry.parts : []
        delegate: Loader {
            required property var modelData
            Layout.fillWidth: true
            sourceComponent: modelData.kind === "image" ? imagePart : textPart
            property var part: modelData
        }
    }
    Component {
        id: textPart
        TextEdit {
            objectName: "knowledgeArticleText"
            width: parent ? parent.width : 0
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.RichText
            wrapMode: TextEdit.Wrap
            text: part.html
            color: body.Material.foreground
            onLinkActivated: function(link) { body.entry.openLink(link) }
            HoverHandler { cursorShape: parent.hoveredLink ? Qt.PointingHandCursor : Qt.IBeamCursor }
        }
    }
    Component {
        id: imagePart
        ArticleImageView {
            width: parent ? parent.width : 0
            imageUri: part.uri
            altText: part.alt
        }
    }
}
