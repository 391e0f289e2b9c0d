// The tab body: a strip of one tab per group (with a chooser button while the tabs overflow) over the group grids,
// one page per group; the empty state when no group is left.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Controls as Controls
import Tarvolen.Screens.Proxies

Item {
    id: body
    objectName: "proxiesTabView"
    required property ProxiesPageState pageState
    // The strip's scroll extent taken against its room without the chooser's margin, so the margin it adds
    // cannot flip the flag back.
    readonly property bool overflow: pageState.tabStripOverflows(strip.contentWidth - (stripBox.width - 32) - 0.5)
    readonly property bool hasTabs: pageState.hasGroups && pageState.tabIndex >= 0

    function locate() {
        const grid = pages.itemAt(pageState.tabIndex)
        if (grid) grid.locate()
    }

    Connections {
        target: body.pageState
        function onTabMoved(index) { if (index >= 0) strip.positionViewAtIndex(index, ListView.Contain) }
    }

    EmptyStateView {
        anchors.fill: parent
        visible: !body.hasTabs
        label: body.pageState.emptyText
        illustration: Component { Controls.ProxyIllustration {} }
    }

    ColumnLayout {
        anchors.fill: parent
        visible: body.hasTabs
        spacing: 0
        Item {
            id: stripBox
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            ListView {
                id: strip
                objectName: "tabStrip"
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: body.pageState.tabStripRightMargin(body.overflow)
                orientation: ListView.Horizontal
                clip: true
                model: body.pageState.tabNames
                delegate: TabButton {
                    required property string modelData
                    required property int index
                    objectName: "tab_" + modelData
                    text: modelData
                    width: implicitWidth
                    checked: index === body.pageState.tabIndex
                    onClicked: body.pageState.selectTab(index)
                }
            }
            Rectangle {
                objectName: "chooserFade"
                visible: body.overflow
                anchors.right: parent.right
                width: 48
                height: parent.height
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: "transparent" }
                    GradientStop { position: 0.1; color: body.Material.background }
                }
                ToolButton {
                    objectName: "chooserButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: body.pageState.narrow ? "\u25be" : "\u203a"
                    onClicked: Sheets.showSheet(Qt.resolvedUrl("GroupChooserSheet.qml"),
                                                { pageState: body.pageState }, 0, function() {})
                }
            }
        }
        StackLayout {
            id: pagesLayout
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: Math.max(0, body.pageState.tabIndex)
            Repeater {
                id: pages
                model: body.pageState.tabNames
                delegate: ProxyGroupGrid {
                    required property string modelData
                    groupName: modelData
                    pageState: body.pageState
                }
            }
        }
    }
}
