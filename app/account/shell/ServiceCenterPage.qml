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

    // Back goes through the view's history first; with none left it leaves the page.
    function handleWebViewBack() {
        const view = web.item
        if (view !== null && view.canGoBack) {
            view.goBack()
            return false
        }
        return true
    }

    appBar: Component {
        Item {
            ToolButton {
                id: backButton
                objectName: "webBackButton"
                x: 4
                anchors.verticalCenter: parent.verticalCenter
                text: "\u2190"
                Accessible.name: Messages.text("back")
                onClicked: backGuard.requestPop()
            }
            Label {
                objectName: "pageTitle"
                x: backButton.x + backButton.width + 8
                width: actionRow.x - x - 8
                anchors.verticalCenter: parent.verticalCenter
                text: page.title
                elide: Text.ElideRight
                font.pixelSize: 22
            }
            Row {
                id: actionRow
                objectName: "pageActions"
                anchors.right: parent.right
                anchors.rightMargin: 8
                height: parent.height
                spacing: 4
                ToolButton {
                    objectName: "goForward"
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u2192"
                    enabled: web.item !== null && web.item.canGoForward
                    ToolTip.text: Messages.text("goForward")
                    Accessible.name: Messages.text("goForward")
                    onClicked: web.item.goForward()
                }
                ToolButton {
                    objectName: "refresh"
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u27F3"
                    enabled: web.item !== null
                    ToolTip.text: Messages.text("refresh")
                    Accessible.name: Messages.text("refresh")
                    onClicked: web.item.reload()
                }
                ToolButton {
                    objectName: "openCurrentInBrowser"
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u2197"
                    ToolTip.text: Messages.text("openInBrowser")
                    Accessible.name: Messages.text("openInBrowser")
                    onClicked: policy.openInBrowser()
                }
            }
        }
    }

    Component.onCompleted: if (environment.ready) policy.start()

    // Holds the page's route: the system's back and the app bar's ask handleWebViewBack first.
    PopGuard {
        id: backGuard
        anchors.fill: parent
        handler: () => page.handleWebViewBack()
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
