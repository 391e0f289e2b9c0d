// The modal route of showAppDialog: the dialog centred over a barrier of black at 38 % that dismisses it,
// opening in 150 ms and closing in 75 ms. The route completes once: with what the dialog popped, or none.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

Popup {
    id: popup
    objectName: "appDialogRoute"
    required property QtObject route
    property Item navigator
    // A Component or a URL, and its initial properties.
    property var content
    property var contentProperties: ({})
    readonly property Item dialog: holder.dialog

    modal: true
    dim: true
    focus: true
    padding: 0
    anchors.centerIn: parent
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    background: null
    Overlay.modal: Rectangle {
        objectName: "dialogBarrier"
        color: Qt.rgba(0, 0, 0, 0.38)
        Accessible.name: "Dismiss"
    }
    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150; easing.type: Easing.Linear }
        NumberAnimation { property: "scale"; from: 0.9; to: 1; duration: 150; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 75; easing.type: Easing.Linear }
    }

    contentItem: Item {
        id: holder
        property Item dialog: null
        property QtObject appRoute: popup.route
        // What the dialog is shown over, for a frame that blurs it.
        property Item backdrop: popup.navigator
        implicitWidth: dialog ? dialog.implicitWidth : 0
        implicitHeight: dialog ? dialog.implicitHeight : 0
    }

    Connections {
        target: holder.dialog
        ignoreUnknownSignals: true
        function onPopRequested(result) { if (popup.route) popup.route.pop(result); popup.close() }
        function onDismissRequested() { if (popup.route) popup.route.dismiss(); popup.close() }
    }

    Component.onCompleted: {
        const component = (typeof content === "object" && content && content.createObject)
            ? content : Qt.createComponent(content)
        if (component.status === Component.Error) {
            console.warn("dialog:", component.errorString())
            return
        }
        holder.dialog = component.createObject(holder, contentProperties || {})
        if (holder.dialog) {
            holder.dialog.width = Qt.binding(() => holder.width)
            holder.dialog.height = Qt.binding(() => holder.height)
        }
    }
    // The barrier and Escape close without a result; a result was delivered before closing.
    onClosed: {
        if (popup.route) popup.route.dismiss()
    }
}
