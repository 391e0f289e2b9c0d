// A body with a floating button over its bottom-right corner: the body centred and clipped to the area.
import QtQuick

Item {
    id: root
    objectName: "bodyWithFloatingButton"
    default property alias body: bodyArea.data
    property Component button: null

    Item {
        id: bodyArea
        objectName: "floatingButtonBody"
        anchors.fill: parent
        clip: true
    }
    Loader {
        objectName: "floatingButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        sourceComponent: root.button
    }
}
