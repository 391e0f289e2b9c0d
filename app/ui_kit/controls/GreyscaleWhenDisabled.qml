import QtQuick

// Draws its content in grey while `disabled`; the content stays the same items, so a control keeps its state
// (a drag, the focus) across the switch. It blocks no input: the screen disables the controls itself.
Item {
    id: root
    default property alias content: holder.data
    property bool disabled: false

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
        layer.enabled: root.disabled
        layer.effect: ShaderEffect {
            fragmentShader: "greyscale.frag.qsb"
        }
    }
}
