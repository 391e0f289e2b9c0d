// The root frame: the notice layer over the navigator (empty until the home view comes).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

Page {
    id: frame
    objectName: "rootFrame"
    required property QtObject shell

    NoticeOverlay {
        anchors.fill: parent
        notices: frame.shell.notices
        StackView {
            objectName: "navigator"
            anchors.fill: parent
        }
    }
}
