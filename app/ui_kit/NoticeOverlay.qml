// The notice layer above the wrapped content: the visible notice as a card near the top-right corner.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.Style

Item {
    id: overlay
    // A NoticeOverlayState.
    required property var notices
    default property alias content: contentArea.data

    Item {
        id: contentArea
        anchors.fill: parent
    }

    Item {
        id: area
        objectName: "noticeArea"
        x: 12
        y: 96 + 8
        width: parent.width - 24
        height: card.visible ? card.height : 0
        Behavior on height { NumberAnimation { duration: 100; easing.type: Easing.Linear } }

        Pane {
            id: card
            objectName: "noticeCard"
            visible: overlay.notices.showing
            width: Math.min(area.width, 500)
            x: area.width - width
            height: Math.max(54, row.implicitHeight + topPadding + bottomPadding)
            leftPadding: 16; rightPadding: 16; topPadding: 8; bottomPadding: 8
            Material.elevation: 10
            // The scheme's raised surface, opaque: the card is drawn over whatever the page shows there (the
            // sign-in page's logo among them).
            background: Rectangle {
                objectName: "noticeBackground"
                radius: 14
                color: Theme.surfaceContainerHigh
            }

            DragHandler {
                id: swipe
                yAxis.enabled: false
                onActiveChanged: {
                    if (!active) {
                        if (Math.abs(card.x - (area.width - card.width)) > card.width / 3)
                            overlay.notices.removeNotice(overlay.notices.noticeId)
                        card.x = Qt.binding(() => area.width - card.width)
                    }
                }
            }

            Row {
                id: row
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                spacing: 16
                PlainLabel {
                    objectName: "noticeText"
                    width: row.width - (actionButton.visible ? actionButton.width + row.spacing : 0)
                    anchors.verticalCenter: parent.verticalCenter
                    text: overlay.notices.text
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    font.pixelSize: 14
                    font.weight: Font.Medium
                }
                Button {
                    id: actionButton
                    objectName: "noticeAction"
                    visible: overlay.notices.hasAction
                    anchors.verticalCenter: parent.verticalCenter
                    text: overlay.notices.actionText
                    flat: false
                    highlighted: false
                    onClicked: overlay.notices.runNoticeAction()
                }
            }
        }
    }
}
