// A navigation page that is not built yet: its frame titled by its label, saying so.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

PageScaffold {
    id: page
    property string label
    objectName: "notSupportedPage_" + label
    title: Messages.text(label)
    Label {
        anchors.centerIn: parent
        text: Messages.text("not supported yet")
    }
}
