// 16 around a floating button on every side.
import QtQuick

Item {
    id: root
    objectName: "floatingButtonMargin"
    default property alias content: inner.data
    implicitWidth: inner.childrenRect.width + 32
    implicitHeight: inner.childrenRect.height + 32
    Item {
        id: inner
        x: 16
        y: 16
        width: root.width - 32
        height: root.height - 32
    }
}
