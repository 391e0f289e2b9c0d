// A sheet's content for the screenshot test: the sheet frame over a list.
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit

SheetScaffold {
    implicitWidth: 360
    implicitHeight: 420
    title: "Proxy group"
    actions: [{ icon: "+", onPressed: function() {} }]
    ListView {
        objectName: "sheetList"
        model: 20
        delegate: Label {
            width: ListView.view.width
            height: 40
            leftPadding: 16
            verticalAlignment: Text.AlignVCenter
            text: "option " + index
        }
    }
}
