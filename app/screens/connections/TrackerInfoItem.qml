// One connection or request: the address as title, the age, process and traffic below it, then the chains as
// chips (a chip narrows the page to that outbound) and, when closable, a close button. A tap opens the details.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

ItemDelegate {
    id: row
    objectName: "trackerInfoItem"
    required property string title
    required property string subtitle
    required property var chains
    property bool closable: false
    signal keyword(string text)
    signal detailsRequested()
    signal closeRequested()

    onClicked: row.detailsRequested()
    contentItem: Column {
        spacing: 4
        Label {
            objectName: "trackerTitle"
            width: parent.width
            text: row.title
            elide: Text.ElideRight
        }
        Label {
            objectName: "trackerSubtitle"
            width: parent.width
            text: row.subtitle
            maximumLineCount: 2
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            opacity: 0.7
            font.pixelSize: 12
        }
        Row {
            width: parent.width
            height: 12 + 20
            spacing: 8
            ListView {
                objectName: "chainChips"
                width: parent.width - (closeButton.visible ? closeButton.width + 8 : 0)
                height: parent.height
                orientation: ListView.Horizontal
                spacing: 6
                clip: true
                model: row.chains
                delegate: Button {
                    required property string modelData
                    height: parent ? parent.height : 32
                    flat: true
                    text: modelData
                    font.pixelSize: 12
                    onClicked: row.keyword(modelData)
                }
            }
            ToolButton {
                id: closeButton
                objectName: "closeConnection"
                visible: row.closable
                anchors.verticalCenter: parent.verticalCenter
                text: "\u2298"
                onClicked: row.closeRequested()
            }
        }
    }
}
