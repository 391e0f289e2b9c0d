// A framed dialog with room and nothing in it: its frame alone is drawn over what lies behind.
import QtQuick
import Tarvolen.Controls

AppDialog {
    objectName: "framedDialog"
    title: "Frame"
    Item { width: 10; height: 200 }
}
