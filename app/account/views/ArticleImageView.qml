// A picture inside a help article: a ring while it downloads (filled in when the size is known), the picture
// fitted with rounded corners, or a broken-picture box.
import QtQuick
import QtQuick.Controls
import Tarvolen.Account.Views

Item {
    id: root
    objectName: "articleImageView"
    property alias imageUri: item.imageUri
    property string altText: ""
    readonly property string imageState: item.state
    implicitWidth: 320
    implicitHeight: item.state === "image" && item.imageSize.width > 0
                    ? Math.min(item.imageSize.height, width * item.imageSize.height / item.imageSize.width)
                    : item.state === "broken" ? 96 : 128
    Accessible.role: Accessible.Graphic
    Accessible.name: altText.trim()

    ArticleImageItem {
        id: item
        objectName: "articleImageItem"
        anchors.fill: parent
    }
    BusyIndicator {
        objectName: "articleImageProgress"
        anchors.centerIn: parent
        visible: item.state === "loading" && !item.determinate
        running: visible
    }
    ProgressBar {
        objectName: "articleImageDeterminate"
        anchors.centerIn: parent
        width: Math.min(160, parent.width)
        visible: item.state === "loading" && item.determinate
        value: item.progress
    }
    Rectangle {
        objectName: "articleImageBroken"
        anchors.fill: parent
        visible: item.state === "broken"
        radius: 12
        color: Qt.rgba(0.5, 0.5, 0.5, 0.15)
        Label { anchors.centerIn: parent; text: "⊘" }
    }
}
