// The sheet a switch card opens, titled as its card. Its body is the network settings' rows for that switch (TUN;
// system proxy and bypass list; VPN and its system proxy), which are not in the application yet: until they are,
// the sheet says so.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit

Item {
    id: sheet
    objectName: kind + "Sheet"
    // "systemProxy", "tun" or "vpn".
    property string kind: "systemProxy"
    implicitHeight: 240

    SheetScaffold {
        objectName: "switchSheetScaffold"
        anchors.fill: parent
        title: sheet.kind === "vpn" ? "VPN" : Messages.text(sheet.kind)
        Item {
            Label {
                objectName: "switchSheetItemsMissing"
                anchors.centerIn: parent
                text: Messages.text("not supported yet")
            }
        }
    }
}
