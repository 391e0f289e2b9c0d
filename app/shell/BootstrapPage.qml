// The bootstrap screen: a spinner and the current status line, centred.
import QtQuick
import QtQuick.Controls

Pane {
    id: page
    objectName: "bootstrapPage"
    property string status
    padding: 0

    Column {
        anchors.centerIn: parent
        spacing: 20
        BusyIndicator {
            objectName: "bootstrapSpinner"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 32
            height: 32
            running: true
        }
        Label {
            objectName: "bootstrapStatus"
            anchors.horizontalCenter: parent.horizontalCenter
            text: page.status
        }
    }
}
