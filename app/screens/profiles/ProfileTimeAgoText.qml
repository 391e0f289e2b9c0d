// The last-update line of a profile card; the page's state moves the text on once a minute.
import QtQuick
import QtQuick.Controls

Label {
    objectName: "profileTimeAgo"
    visible: text.length > 0
    font.pixelSize: 12
    opacity: 0.8
}
