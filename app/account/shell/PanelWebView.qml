// The service center's web view: every navigation, new window and download goes through the page's policy; a
// new window never opens (an allowed one loads here), nothing is downloaded. Loaded only once the engine runs.
import QtQuick
import QtQuick.Controls
import QtWebEngine

WebEngineView {
    id: view
    objectName: "panelWebView"
    property QtObject policy

    onNavigationRequested: function(request) {
        if (!view.policy || !view.policy.acceptNavigation(request.url.toString(), request.isMainFrame))
            request.reject()
    }
    onNewWindowRequested: function(request) {
        if (view.policy && view.policy.acceptNewWindow(request.requestedUrl.toString()))
            view.url = request.requestedUrl
    }
    onUrlChanged: if (view.policy) view.policy.currentUrl = view.url.toString()
    Connections {
        target: view.profile
        function onDownloadRequested(download) {
            const address = download.url.toString()
            download.cancel()
            if (view.policy) view.policy.handleDownload(address)
        }
    }

    ProgressBar {
        objectName: "panelWebProgress"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 3
        indeterminate: true
        visible: view.loadProgress < 100
    }
}
