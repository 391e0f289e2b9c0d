// A window with a page of the kit, a menu anchor and a navigator for the screenshot test.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvolen.UiKit

ApplicationWindow {
    id: window
    width: 900
    height: 700
    visible: true
    property bool dark: false
    Material.theme: dark ? Material.Dark : Material.Light
    readonly property Item navigator: harnessRoot
    readonly property Item page: harnessPage

    Item {
        id: harnessRoot
        objectName: "harnessRoot"
        anchors.fill: parent
        Rectangle {
            objectName: "pageBackground"
            anchors.fill: parent
            color: window.Material.background
        }
        PageScaffold {
            id: harnessPage
            objectName: "harnessPage"
            anchors.fill: parent
            title: "Connections"
            searchHandler: function(text) {}
            actions: [
                PopupAnchor {
                    id: menuAnchor
                    objectName: "menuAnchor"
                    popup: Component {
                        ActionMenu {
                            objectName: "harnessMenu"
                            items: [
                                { label: "Edit", icon: "\u270E", onPressed: function() {} },
                                { label: "Move to", children: [
                                    { label: "Group A", onPressed: function() {} },
                                    { label: "Group B", onPressed: function() {} }] },
                                { label: "Locked" },
                                { label: "Delete", danger: true, onPressed: function() {} }
                            ]
                        }
                    }
                    ToolButton { text: "\u22EE"; onClicked: menuAnchor.open() }
                }
            ]
            ListView {
                anchors.fill: parent
                model: 30
                clip: true
                delegate: Label {
                    width: ListView.view.width
                    height: 40
                    leftPadding: 16
                    verticalAlignment: Text.AlignVCenter
                    text: "connection " + index
                }
            }
        }
    }
    function openMenu() { menuAnchor.open() }
}
