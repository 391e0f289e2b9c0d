// The proxies page: the groups as tabs of node grids or as one list with pinned headers, chosen by the view
// style; the search filters both. The locate button and the floating "Delay Test" belong to the tab style.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Screens.Proxies

PageScaffold {
    id: page
    objectName: "proxiesPage"
    property alias pageState: proxiesState
    // The tab body, when shown: the floating action finds the shown group through it.
    readonly property Item tabView: bodyLoader.item && pageState.isTab ? bodyLoader.item : null
    title: proxiesState.title
    isLoading: proxiesState.loading
    searchHandler: function(text) { proxiesState.search(text) }

    ProxiesPageState {
        id: proxiesState
        onEndSearchRequested: page.scaffold.leaveSearch()
    }

    actions: [
        ToolButton {
            objectName: "locateButton"
            visible: proxiesState.isTab
            text: "\u25ce"
            onClicked: if (page.tabView) page.tabView.locate()
        },
        ToolButton {
            id: menuButton
            objectName: "menuButton"
            text: "\u22ee"
            Accessible.name: Messages.text("more")
            onClicked: menu.open()
            Menu {
                id: menu
                objectName: "proxiesMenu"
                y: menuButton.height
                Instantiator {
                    model: proxiesState.menuEntries
                    delegate: MenuItem {
                        required property var modelData
                        objectName: "menu_" + modelData.key
                        text: modelData.text
                        onTriggered: page.openEntry(modelData.key)
                    }
                    onObjectAdded: (index, object) => menu.insertItem(index, object)
                    onObjectRemoved: (index, object) => menu.removeItem(object)
                }
            }
        }
    ]

    function openEntry(key) {
        if (key === "settings")
            Sheets.showSheet(Qt.resolvedUrl("ProxiesSettingsSheet.qml"), {}, 0, function() {})
        else if (key === "providers")
            Sheets.showPageOrSheet(Qt.resolvedUrl("ProvidersPage.qml"), {}, 0, false, function() {})
    }

    floatingActionButton: proxiesState.isTab ? delayTestButton : null

    Component {
        id: delayTestButton
        Button {
            id: delayButton
            objectName: "delayTestButton"
            highlighted: true
            text: proxiesState.delayTestText
            // The state ignores a press while the button turns, and tests nothing without a tab body.
            onClicked: proxiesState.pressDelayTest()
            contentItem: Row {
                spacing: 8
                Text {
                    id: bolt
                    objectName: "delayTestIcon"
                    text: "\u26a1"
                    font: delayButton.font
                    color: delayButton.palette.buttonText
                    RotationAnimator on rotation {
                        running: proxiesState.testing
                        from: 0
                        to: 360
                        duration: 400
                        loops: Animation.Infinite
                        onRunningChanged: if (!running) bolt.rotation = 0
                    }
                }
                Text {
                    text: delayButton.text
                    font: delayButton.font
                    color: delayButton.palette.buttonText
                }
            }
        }
    }

    Loader {
        id: bodyLoader
        objectName: "proxiesBody"
        anchors.fill: parent
        sourceComponent: proxiesState.isTab ? tabBody : listBody
    }
    Component {
        id: tabBody
        ProxiesTabView { pageState: proxiesState }
    }
    Component {
        id: listBody
        ProxiesListView { pageState: proxiesState }
    }
}
