// The frame of a full page: a 56-high title bar (title or search field, actions), the loading line over its
// bottom edge, the keyword chips, the body and a floating action that hides while the user scrolls down.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

Item {
    id: page
    objectName: "pageScaffold"
    property string title
    // A complete title bar given by the page, in place of the built one.
    property Component appBar: null
    // The title bar's action buttons (not in search mode).
    property list<Item> actions
    property bool isLoading: false
    property Component floatingActionButton: null
    // A function (text): gives the page a search state (autoAddSearch true); undefined for no search.
    property var searchHandler
    property bool compactSearchField: false
    // A back arrow before the title, for a page pushed over the window: it and Escape close the page.
    property bool showBack: false
    // Told the keywords after every rebuild of the chip row.
    signal keywordsChanged(var keywords)
    // Back with nowhere to go inside the page: the page closes.
    signal closeRequested()
    default property alias body: bodyArea.data
    readonly property PageScaffoldState scaffold: scaffoldState
    readonly property Item bodyItem: bodyArea

    PageScaffoldState {
        id: scaffoldState
        loading: page.isLoading
        onKeywordsChanged: Qt.callLater(() => page.keywordsChanged(scaffoldState.keywords))
    }
    onSearchHandlerChanged: scaffoldState.setSearchCallback(page.searchHandler)
    Component.onCompleted: {
        scaffoldState.setSearchCallback(page.searchHandler)
        routeScope = SheetLayout.scopeOf(page)
    }

    // Opened as a route (not a page of the window's own navigator): the title bar offers Back, or Close in a sheet.
    property SheetScope routeScope: null
    // Off where a frame around the page draws its own (the sheet frame).
    property bool routeButton: true
    readonly property bool pushed: routeButton && routeScope !== null && routeScope.hasCloseHandler
    readonly property bool inSheet: pushed && routeScope.type !== SheetType.Page
    onParentChanged: routeScope = SheetLayout.scopeOf(page)
    function addKeyword(k) { scaffoldState.addKeyword(k) }
    function back() { if (scaffoldState.backAction()) page.closeRequested() }
    Keys.onBackPressed: back()
    onCloseRequested: if (page.showBack) AppDialogs.closeSheet(page)

    Item {
        id: bar
        objectName: "pageTitleBar"
        width: page.width
        height: 56
        z: 2
        Loader {
            anchors.fill: parent
            active: page.appBar !== null
            sourceComponent: page.appBar
        }
        Rectangle {
            objectName: "searchLook"
            anchors.fill: parent
            visible: page.appBar === null && scaffoldState.searching
            color: page.Material.theme === Material.Dark ? "#2B2B2B" : "#FFFFFF"
        }
        Row {
            id: leading
            visible: page.appBar === null
            x: 4
            height: parent.height
            ToolButton {
                objectName: "pageBackButton"
                visible: page.pushed && !scaffoldState.searching
                anchors.verticalCenter: parent.verticalCenter
                text: page.inSheet ? "\u2715" : "\u2190"
                Accessible.name: Messages.text(page.inSheet ? "close" : "back")
                onClicked: PopGuards.leaveRoute(page)
            }
            ToolButton {
                objectName: "searchBackButton"
                visible: scaffoldState.searching
                anchors.verticalCenter: parent.verticalCenter
                text: "\u2190"
                onClicked: scaffoldState.leaveSearch()
            }
            ToolButton {
                objectName: "pageBackButton"
                // A pushed page has its route's Back above.
                visible: page.showBack && !page.pushed && !scaffoldState.searching
                anchors.verticalCenter: parent.verticalCenter
                text: "\u2190"
                Accessible.name: Messages.text("back")
                onClicked: page.back()
            }
        }
        Label {
            objectName: "pageTitle"
            visible: page.appBar === null && !scaffoldState.searching
            x: leading.x + leading.width + 12
            anchors.verticalCenter: parent.verticalCenter
            width: actionRow.x - x - 8
            text: page.title
            elide: Text.ElideRight
            font.pixelSize: 22
        }
        TextField {
            id: searchField
            objectName: "searchField"
            visible: page.appBar === null && scaffoldState.searching
            x: leading.x + leading.width + 4
            anchors.verticalCenter: parent.verticalCenter
            width: actionRow.x - x - 8
            placeholderText: Messages.text("search")
            background: null
            topPadding: page.compactSearchField ? 2 : 8
            bottomPadding: page.compactSearchField ? 2 : 8
            leftPadding: page.compactSearchField ? 4 : 8
            rightPadding: page.compactSearchField ? 4 : 8
            font.pixelSize: page.compactSearchField ? 14 : 16
            onTextEdited: {
                scaffoldState.searchText = text
                if (text !== scaffoldState.searchText) text = scaffoldState.searchText
            }
            onVisibleChanged: if (visible) forceActiveFocus()
            Connections {
                target: scaffoldState
                function onSearchTextChanged() {
                    if (searchField.text !== scaffoldState.searchText) searchField.text = scaffoldState.searchText
                }
            }
        }
        // Actions 4 apart with 8 after the last.
        Row {
            id: actionRow
            objectName: "pageActions"
            visible: page.appBar === null
            anchors.right: parent.right
            anchors.rightMargin: 8
            height: parent.height
            spacing: 4
            ToolButton {
                objectName: "searchButton"
                visible: scaffoldState.showSearchButton
                anchors.verticalCenter: parent.verticalCenter
                text: "\u2315"
                onClicked: scaffoldState.enterSearch()
            }
            Row {
                id: pageActions
                visible: !scaffoldState.searching
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                data: page.actions
            }
            ToolButton {
                objectName: "searchCloseButton"
                visible: scaffoldState.searching
                anchors.verticalCenter: parent.verticalCenter
                text: "\u2715"
                Accessible.name: Messages.text("close")
                onClicked: scaffoldState.closePressed()
            }
        }
        ProgressBar {
            objectName: "loadingBar"
            visible: scaffoldState.loading
            indeterminate: true
            width: parent.width
            anchors.bottom: parent.bottom
        }
    }

    Column {
        id: column
        y: bar.height
        width: page.width
        height: page.height - bar.height
        Item {
            id: keywordRow
            objectName: "keywordRow"
            width: column.width
            height: scaffoldState.keywords.length > 0 ? chips.height + 32 : 0
            visible: scaffoldState.keywords.length > 0
            Flow {
                id: chips
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 8
                Repeater {
                    model: scaffoldState.keywords
                    delegate: Rectangle {
                        required property string modelData
                        objectName: "keywordChip"
                        height: 32
                        width: chipRow.width + 24
                        radius: 8
                        color: "transparent"
                        border.color: page.Material.hintTextColor
                        Row {
                            id: chipRow
                            x: 12
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 6
                            PlainLabel { text: modelData; anchors.verticalCenter: parent.verticalCenter }
                            ToolButton {
                                objectName: "chipDelete"
                                width: 24; height: 24
                                padding: 0
                                text: "\u2715"
                                font.pixelSize: 11
                                onClicked: scaffoldState.removeKeyword(modelData)
                            }
                        }
                    }
                }
            }
        }
        Item {
            id: bodyArea
            objectName: "pageBody"
            width: column.width
            height: column.height - keywordRow.height
        }
    }

    Loader {
        objectName: "floatingAction"
        active: page.floatingActionButton !== null
        sourceComponent: page.floatingActionButton
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        // The visibility flag the floating action reads.
        property bool fabVisible: scaffoldState.fabVisible
        opacity: fabVisible ? 1 : 0
        scale: fabVisible ? 1 : 0.6
        Behavior on opacity { NumberAnimation { duration: 150 } }
        Behavior on scale { NumberAnimation { duration: 150 } }
    }

    // User scrolls in the body: towards the end hide the floating action, towards the start show it.
    function bodyScrolled(delta) { scaffoldState.userScrolled(delta) }
}
