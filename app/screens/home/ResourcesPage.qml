// The page of the navigation item "resources": the frame titled "Resources" around the geodata settings.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit

PageScaffold {
    objectName: "resourcesPage"
    title: Messages.text("resources")
    isLoading: false
    Label {
        anchors.centerIn: parent
        text: Messages.text("not supported yet")
    }
}
