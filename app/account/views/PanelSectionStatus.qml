// The status of one panel section above what depends on it: nothing while it is ready, a progress bar and the
// loading line while it loads, the failure line with Retry after a failure.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Account.Views

Item {
    id: root
    objectName: "panelSectionStatus"
    // "user", "subscription" or "plans".
    property alias section: status.section
    readonly property alias state: status
    PanelSectionStatusState { id: status }
    visible: status.shown
    implicitWidth: status.shown ? column.implicitWidth : 0
    implicitHeight: status.shown ? column.implicitHeight + 16 : 0

    ColumnLayout {
        id: column
        visible: status.shown
        y: 8
        width: root.width
        spacing: 4
        ProgressBar {
            objectName: "sectionProgress"
            visible: status.loading
            indeterminate: true
            Layout.fillWidth: true
        }
        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "sectionMessage"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: status.message
                color: status.loading ? root.Material.foreground : root.Material.color(Material.Red)
            }
            Button {
                objectName: "sectionRetry"
                visible: !status.loading
                flat: true
                text: "⟳ " + Messages.text("retry")
                onClicked: status.retry()
            }
        }
    }
}
