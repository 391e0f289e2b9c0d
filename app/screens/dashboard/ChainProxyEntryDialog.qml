// Adding or editing a saved chain: name, SOCKS5 or HTTP, server, port, username and password; checked on save,
// the refusal shown below the fields. While saving nothing can be changed and the dialog stays open.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Screens.Dashboard

Dialog {
    id: dialog
    property alias editId: form.editId
    property alias form: form
    property bool saved: false
    signal finished(bool saved)
    readonly property Item host: parent
    modal: true
    background: Rectangle { radius: 28; color: dialog.Material.dialogColor }
    x: host ? (host.width - width) / 2 : 0
    y: host ? (host.height - height) / 2 : 0
    width: Math.min(448, host ? host.width - 24 : 448)
    title: form.adding ? Messages.text("chainProxyAdd") : Messages.text("chainProxyEdit")
    closePolicy: form.busy ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
    onAboutToShow: saved = false
    onClosed: finished(saved)

    ChainProxyFormState {
        id: form
        onSaved: {
            dialog.saved = true
            dialog.close()
        }
    }

    contentItem: Flickable {
        implicitWidth: 400
        implicitHeight: Math.min(fields.implicitHeight, 480)
        contentHeight: fields.implicitHeight
        clip: true
        ColumnLayout {
            id: fields
            width: parent.width
            enabled: !form.busy
            TextField {
                objectName: "chainName"
                Layout.fillWidth: true
                placeholderText: Messages.text("name")
                text: form.name
                onTextEdited: form.name = text
            }
            RowLayout {
                Button {
                    objectName: "typeSocks5"
                    text: "SOCKS5"; checkable: true; checked: form.type !== "http"
                    onClicked: form.type = "socks5"
                }
                Button {
                    objectName: "typeHttp"
                    text: "HTTP"; checkable: true; checked: form.type === "http"
                    onClicked: form.type = "http"
                }
            }
            TextField {
                objectName: "chainServer"
                Layout.fillWidth: true
                placeholderText: Messages.text("proxyServer")
                text: form.server
                onTextEdited: form.server = text
            }
            TextField {
                objectName: "chainPort"
                Layout.fillWidth: true
                placeholderText: Messages.text("port")
                inputMethodHints: Qt.ImhDigitsOnly
                validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
                text: form.port
                onTextEdited: form.port = text
            }
            TextField {
                objectName: "chainUsername"
                Layout.fillWidth: true
                placeholderText: Messages.text("proxyUsername")
                text: form.username
                onTextEdited: form.username = text
            }
            TextField {
                objectName: "chainPassword"
                Layout.fillWidth: true
                placeholderText: Messages.text("password")
                echoMode: TextInput.Password
                text: form.password
                onTextEdited: form.password = text
            }
            PlainLabel {
                objectName: "chainError"
                visible: form.errorText.length > 0
                Layout.fillWidth: true
                text: form.errorText
                color: "#D32F2F"
                wrapMode: Text.Wrap
            }
        }
    }
    footer: DialogButtonBox {
        Button {
            objectName: "chainCancel"
            text: Messages.text("cancel")
            enabled: !form.busy
            flat: true
            onClicked: dialog.close()
        }
        Button {
            objectName: "chainSave"
            text: form.busy ? "" : Messages.text("save")
            enabled: !form.busy
            onClicked: form.submit()
            BusyIndicator { anchors.centerIn: parent; visible: form.busy; running: visible; width: 18; height: 18 }
        }
    }
}
