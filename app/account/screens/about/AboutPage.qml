// About: the service's name, the build's version and "Check for updates".
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Style
import Tarvolen.Controls
import Tarvolen.Account.Mine

PageScaffold {
    id: page
    objectName: "aboutPage"
    title: Messages.text("about")
    showBack: true
    readonly property AboutPageState about: about
    AboutPageState { id: about }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: box.height + 48
        clip: true
        Rectangle {
            id: box
            objectName: "aboutCard"
            width: Math.min(460, scroll.width - 40)
            height: column.implicitHeight + 48
            x: (scroll.width - width) / 2
            y: 24
            radius: 18
            color: ControlsLogic.role(Theme.colors, "surfaceContainerLow")
            ColumnLayout {
                id: column
                x: 24
                y: 24
                width: parent.width - 48
                spacing: 0
                PlainLabel {
                    objectName: "aboutName"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: about.name
                    font.bold: true
                    font.pixelSize: 20
                }
                Item { implicitHeight: 8 }
                PlainLabel {
                    objectName: "aboutVersion"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: about.versionText
                    color: page.Material.hintTextColor
                }
                Item { implicitHeight: 24 }
                Button {
                    objectName: "checkUpdate"
                    Layout.alignment: Qt.AlignHCenter
                    text: "⟳  " + Messages.text("checkUpdate")
                    Accessible.name: Messages.text("checkUpdate")
                    onClicked: about.checkForUpdates()
                }
            }
        }
    }
}
