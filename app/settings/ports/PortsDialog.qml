// The ports dialog: the mixed port, and on demand the HTTP, SOCKS, redirect and transparent-proxy ports. Digits
// only, five at most; Enter submits. Submit stores the five ports in one change and closes; Reset, confirmed,
// stores 7890 and four 0s and closes; a dismissed dialog stores nothing.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Controls as Controls
import Tarvolen.Settings.Ports

Controls.AppDialog {
    id: dialog
    objectName: "portsDialog"
    signal popRequested(var result)
    signal dismissRequested()
    readonly property PortsDialogState form: ports
    title: Messages.text("port")

    PortsDialogState { id: ports }

    function submit() { if (ports.submitPorts()) dialog.popRequested(null) }
    function reset() {
        AppDialogs.showConfirm(Messages.text("resetTip"), (has, ok) => {
            if (!(has && ok === true)) return
            ports.resetConfirmed()
            if (dialog.visible) dialog.popRequested(null)
        })
    }

    Item {
        objectName: "portsBody"
        width: parent.width
        height: fields.implicitHeight
        clip: true
        Behavior on height {
            NumberAnimation { duration: 200; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.25, 0.46, 0.45, 0.94, 1, 1] }
        }
        Column {
            id: fields
            width: parent.width
            spacing: 8
            Repeater {
                model: 5
                delegate: DialogTextField {
                    id: box
                    required property int index
                    objectName: "portField" + index
                    visible: index === 0 || ports.showMore
                    width: fields.width
                    label: ports.labels[index]
                    errorText: ports.errors[index]
                    field.objectName: "portInput" + index
                    field.maximumLength: 5
                    field.inputMethodHints: Qt.ImhDigitsOnly
                    field.validator: RegularExpressionValidator { regularExpression: /[0-9]{0,5}/ }
                    field.onTextEdited: {
                        const kept = ports.edit(index, box.field.text)
                        if (box.field.text !== kept) box.field.text = kept
                    }
                    field.onAccepted: dialog.submit()
                    Component.onCompleted: box.field.text = ports.texts[index]
                }
            }
        }
    }

    actions: [
        Button {
            objectName: "morePortsButton"
            flat: true
            highlighted: ports.showMore
            text: ports.showMore ? "\u25B4" : "\u25BE"
            onClicked: ports.toggleMorePorts()
        },
        Button {
            objectName: "resetButton"
            flat: true
            text: Messages.text("reset")
            onClicked: dialog.reset()
        },
        Button {
            objectName: "submitButton"
            flat: true
            text: Messages.text("submit")
            onClicked: dialog.submit()
        }
    ]
}
