// The Features panel: TUN, the intranet IP, campus network mode, the chain proxy, added rules, the profile's
// script (only with a current profile) and copying the proxy variables for a shell, as a two-column grid.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Screens.Dashboard

Item {
    id: card
    objectName: "networkFeaturesCard"
    property alias featuresState: features
    // Each closes the panel first; the dashboard opens the page once it has gone.
    signal openChainProxy()
    signal openAddedRules()
    signal openScript()
    signal closeRequested()

    FeaturesPanelState { id: features }
    Component.onCompleted: Qt.callLater(features.opened)
    Component.onDestruction: features.closed()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        PanelHeader {
            Layout.fillWidth: true
            title: Messages.text("features")
            onCloseRequested: card.closeRequested()
        }
        Flickable {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentHeight: grid.height
            GridLayout {
                id: grid
                objectName: "featureGrid"
                width: parent.width
                columns: 2
                rowSpacing: 10
                columnSpacing: 10
                readonly property real tileHeight: (width - 10) / 2 / 1.85
                FeatureTile {
                    objectName: "tunTile"
                    Layout.fillWidth: true; Layout.preferredHeight: grid.tileHeight
                    icon: "📈"; title: Messages.text("tun"); isSwitch: true
                    checked: features.tunOn; busy: features.tunBusy
                    onToggled: function(value) { features.toggleTun(value) }
                }
                FeatureTile {
                    objectName: "intranetIpTile"
                    Layout.fillWidth: true; Layout.preferredHeight: grid.tileHeight
                    icon: "🖧"; title: Messages.text("intranetIP")
                    hasValue: features.hasIntranetIp; value: features.intranetIp
                    onTapped: features.refreshLocalIp()
                }
                FeatureTile {
                    objectName: "campusTile"
                    Layout.fillWidth: true; Layout.preferredHeight: grid.tileHeight
                    icon: "🛡"; title: Messages.text("tunnelMode"); subtitle: Messages.text("tunnelModeDesc")
                    isSwitch: true; checked: features.campusOn; busy: features.campusBusy
                    onToggled: function(value) { features.toggleCampus(value) }
                }
                FeatureTile {
                    objectName: "chainTile"
                    Layout.fillWidth: true; Layout.preferredHeight: grid.tileHeight
                    icon: "⛓"; title: Messages.text("chainProxy"); hasValue: true
                    value: features.chainEnabled ? Messages.text("enabled") : Messages.text("notEnabled")
                    onTapped: card.openChainProxy()
                }
                FeatureTile {
                    objectName: "addedRulesTile"
                    Layout.fillWidth: true; Layout.preferredHeight: grid.tileHeight
                    icon: "🗀"; title: Messages.text("addedRules")
                    onTapped: card.openAddedRules()
                }
                FeatureTile {
                    objectName: "scriptTile"
                    visible: features.hasScript
                    Layout.fillWidth: true; Layout.preferredHeight: grid.tileHeight
                    icon: "</>"; title: Messages.text("script")
                    onTapped: card.openScript()
                }
                FeatureTile {
                    objectName: "copyEnvTile"
                    Layout.fillWidth: true; Layout.preferredHeight: grid.tileHeight
                    icon: "⌨"; title: Messages.text("copyEnvVar")
                    onTapped: features.copyEnvironment()
                }
            }
        }
    }

    Connections {
        target: features
        function onShellSheetRequested() { shellSheet.open() }
    }
    ShellSheet {
        id: shellSheet
        objectName: "shellSheet"
        parent: Overlay.overlay
        shells: features.shellNames
        onChosen: function(index) { features.chooseShell(index) }
        onDismissed: features.dismissShellSheet()
    }
}
