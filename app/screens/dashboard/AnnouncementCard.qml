// One announcement in the centre: title and date, the unread dot, the picture, and up to eight lines of its text.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit

Rectangle {
    id: card
    property var notice: ({})
    signal opened()
    radius: 16
    border.width: 1
    border.color: Qt.rgba(0.5, 0.5, 0.5, 0.25)
    color: "transparent"
    implicitHeight: body.implicitHeight + 24

    ColumnLayout {
        id: body
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            Label { text: "📣" }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                PlainLabel {
                    Layout.fillWidth: true
                    text: card.notice.title || ""
                    font.weight: Font.ExtraBold
                    elide: Text.ElideRight
                    maximumLineCount: 4
                    wrapMode: Text.Wrap
                }
                PlainLabel { visible: !!card.notice.date; text: card.notice.date || ""; font.pixelSize: 12; opacity: 0.7 }
            }
            Rectangle {
                objectName: "unreadDot"
                visible: !!card.notice.unread
                width: 8; height: 8; radius: 4
                color: "#D32F2F"
                ToolTip.visible: dotHover.hovered
                ToolTip.text: Messages.text("unreadAnnouncement")
                HoverHandler { id: dotHover }
            }
            Label { text: "›"; font.pixelSize: 18 }
        }
        Image {
            objectName: "cardImage"
            visible: !!card.notice.image
            Layout.fillWidth: true
            Layout.preferredHeight: width / 1.8823529411764706
            source: card.notice.image || ""
            fillMode: Image.PreserveAspectCrop
            clip: true
            asynchronous: true
        }
        PlainLabel {
            visible: !!card.notice.plainText
            Layout.fillWidth: true
            text: card.notice.plainText || ""
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            maximumLineCount: 8
        }
    }
    TapHandler { onTapped: card.opened() }
}
