// The add-profile sheet: from a QR code in a picked image, a local file, or a URL typed by the user.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit

SheetScaffold {
    id: sheet
    objectName: "addProfileSheet"
    property var pageState
    title: Messages.text("addProfile")

    ListView {
        id: list
        objectName: "addProfileTiles"
        implicitHeight: contentHeight
        model: [
            { kind: "qrcode", title: Messages.text("qrcode"), subtitle: Messages.text("qrcodeDesc") },
            { kind: "file", title: Messages.text("file"), subtitle: Messages.text("fileDesc") },
            { kind: "url", title: Messages.text("url"), subtitle: Messages.text("urlDesc") }
        ]
        delegate: ItemDelegate {
            required property var modelData
            objectName: "addTile_" + modelData.kind
            width: ListView.view.width
            padding: 16
            text: modelData.title + "\n" + modelData.subtitle
            contentItem: Column {
                spacing: 2
                PlainLabel { text: modelData.title; font.pixelSize: 16 }
                PlainLabel { text: modelData.subtitle; font.pixelSize: 13; opacity: 0.7 }
            }
            onClicked: if (sheet.pageState) sheet.pageState.addFrom(modelData.kind)
        }
    }
}
