// While the data of an account page loads for the first time.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

Item {
    id: root
    objectName: "panelLoadingView"
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight + 48
    Column {
        id: column
        anchors.centerIn: parent
        spacing: 12
        BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: root.visible }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: Messages.text("loadingPanelData")
            color: root.Material.hintTextColor
        }
    }
}
