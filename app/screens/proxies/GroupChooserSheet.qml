// The group chooser: the names of the tabs left by the search as chips; a chip moves the tabs there, makes the
// group current and closes the sheet.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit
import Tarvolen.Screens.Proxies

Item {
    id: sheet
    objectName: "groupChooserSheet"
    property ProxiesPageState pageState: null
    implicitHeight: 360

    SheetScaffold {
        anchors.fill: parent
        title: Messages.text("proxyGroup")
        Flickable {
            contentHeight: chips.height + 32
            clip: true
            Flow {
                id: chips
                x: 16
                y: 16
                width: sheet.width - 32
                spacing: 8
                Repeater {
                    model: sheet.pageState ? sheet.pageState.tabNames : []
                    delegate: Button {
                        required property string modelData
                        objectName: "chip_" + modelData
                        text: modelData
                        checkable: true
                        checked: !!sheet.pageState && modelData === sheet.pageState.currentGroupName
                        flat: !checked
                        onClicked: {
                            sheet.pageState.chooseGroup(modelData)
                            AppDialogs.closeSheet(sheet)
                        }
                    }
                }
            }
        }
    }
}
