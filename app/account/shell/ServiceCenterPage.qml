// The service center: this build has no embedded web view, so the page is its unavailable card, which offers the
// address in the system browser (confirmed first).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Account.Views

PageScaffold {
    id: page
    objectName: "serviceCenterPage"
    property string url
    property string baseUrl
    title: Messages.text("serviceCenter")

    ColumnLayout {
        objectName: "serviceCenterUnavailable"
        width: Math.min(480, page.width - 48)
        anchors.centerIn: parent
        spacing: 12
        Label { Layout.alignment: Qt.AlignHCenter; text: "⊘"; font.pixelSize: 44 }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Messages.text("panelUnavailable")
            font.pixelSize: 18
            font.weight: Font.Bold
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Messages.text("panelUnavailableDesc")
        }
        Button {
            objectName: "openInBrowser"
            Layout.alignment: Qt.AlignHCenter
            highlighted: true
            text: Messages.text("openInBrowser")
            onClicked: AccountViews.openExternalLink(page.url)
        }
    }
}
