// The panel's web front end inside the application, for steps only it can do (a browser check at sign-in, a
// payment). Its links follow the service center's policy; without a web engine the page is the unavailable
// card, which offers the address in the system browser (confirmed first).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Account.Views
import Tarvolen.Account.Shell

PageScaffold {
    id: page
    objectName: "serviceCenterPage"
    property string url
    property string baseUrl
    title: Messages.text("serviceCenter")
    readonly property Item webView: web.item

    ServiceCenterState {
        id: policy
        url: page.url
        baseUrl: page.baseUrl
        onCloseRequested: AppDialogs.closeSheet(page)
    }
    PanelWebEnvironment { id: environment }

    actions: [
        ToolButton {
            objectName: "goForward"
            text: "→"
            enabled: web.item !== null && web.item.canGoForward
            ToolTip.text: Messages.text("goForward")
            onClicked: web.item.goForward()
        },
        ToolButton {
            objectName: "refresh"
            text: "⟳"
            enabled: web.item !== null
            ToolTip.text: Messages.text("refresh")
            onClicked: web.item.reload()
        },
        ToolButton {
            objectName: "openCurrentInBrowser"
            text: "↗"
            ToolTip.text: Messages.text("openInBrowser")
            onClicked: policy.openInBrowser()
        }
    ]

    Component.onCompleted: if (environment.ready) policy.start()

    Loader {
        id: web
        anchors.fill: parent
        active: environment.ready && policy.firstUrl !== ""
        source: "PanelWebView.qml"
        onLoaded: {
            item.profile = environment.profile
            item.policy = policy
            item.url = policy.firstUrl
        }
    }

    ColumnLayout {
        objectName: "serviceCenterUnavailable"
        visible: !environment.ready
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
        Label {
            objectName: "serviceCenterError"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: environment.errorText
            color: page.Material.hintTextColor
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
