// The profiles page: a grid of profile cards in the state's column count, the sync and sort actions while there
// are profiles, the "Add Profile" button, and the empty-state text when there is none.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Controls as Controls
import Tarvolen.Screens.Profiles

PageScaffold {
    id: page
    objectName: "profilesPage"
    property alias pageState: profilesState
    title: profilesState.title
    isLoading: profilesState.loading

    ProfilesPageState { id: profilesState }

    actions: [
        ToolButton {
            objectName: "syncAllButton"
            visible: profilesState.hasProfiles
            text: "\u21bb"
            enabled: !profilesState.updatingAll
            onClicked: profilesState.syncAll()
        },
        ToolButton {
            objectName: "sortButton"
            visible: profilesState.hasProfiles
            text: "\u21c5"
            onClicked: Sheets.showSheet(Qt.resolvedUrl("ProfilesSortSheet.qml"),
                                        { entries: profilesState.sortEntries() }, 0, function(hasResult, ids) {
                                            if (hasResult && ids) profilesState.reorder(ids)
                                        })
        }
    ]

    floatingActionButton: Component {
        Button {
            objectName: "addProfileButton"
            text: profilesState.addText
            highlighted: true
            onClicked: Sheets.showPageOrSheet(Qt.resolvedUrl("AddProfileSheet.qml"), { pageState: profilesState }, 0,
                                              false, function() {})
        }
    }

    Item {
        anchors.fill: parent

        EmptyStateView {
            anchors.fill: parent
            visible: !profilesState.hasProfiles
            label: profilesState.emptyText
            illustration: Component { Controls.ProfileIllustration {} }
        }

        GridView {
            id: grid
            objectName: "profileGrid"
            anchors.fill: parent
            anchors.margins: 8
            visible: profilesState.hasProfiles
            model: profilesState.cards
            cellWidth: Math.floor(width / Math.max(1, profilesState.columns))
            cellHeight: 112
            // Room under the last row, so the floating button leaves it visible.
            footer: Item { width: 1; height: 88 }
            delegate: ProfileItem {
                width: grid.cellWidth
                height: grid.cellHeight
                pageState: profilesState
            }
        }
    }
}
