// A notice's text: HTML turned into Markdown, rendered as Markdown, its pictures below in rounded frames with a
// loading ring and a broken-picture mark; links go through the notice link policy.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.Screens.Dashboard

ColumnLayout {
    id: view
    property alias text: notice.text
    property alias baseUrl: notice.baseUrl
    property bool selectable: false
    spacing: 6
    visible: notice.markdown.length > 0 || notice.images.length > 0

    NoticeMarkdown { id: notice }

    TextEdit {
        objectName: "noticeMarkdown"
        Layout.fillWidth: true
        visible: notice.markdown.length > 0
        readOnly: true
        selectByMouse: view.selectable
        textFormat: TextEdit.MarkdownText
        wrapMode: TextEdit.Wrap
        text: notice.markdown
        color: view.Material.foreground
        onLinkActivated: function(link) { notice.openLink(link) }
    }
    Repeater {
        model: notice.images
        delegate: Item {
            Layout.fillWidth: true
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            implicitHeight: picture.status === Image.Ready ? Math.min(picture.implicitHeight, 320)
                          : picture.status === Image.Error ? 96 : 128
            Image {
                id: picture
                objectName: "noticeImage"
                anchors.fill: parent
                source: modelData.source
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                Accessible.role: Accessible.Graphic
                Accessible.name: modelData.alt
            }
            BusyIndicator { anchors.centerIn: parent; visible: picture.status === Image.Loading; running: visible }
            Rectangle {
                anchors.fill: parent
                visible: picture.status === Image.Error
                radius: 12
                color: Qt.rgba(0.5, 0.5, 0.5, 0.15)
                Label { anchors.centerIn: parent; text: "⊘" }
            }
        }
    }
}
