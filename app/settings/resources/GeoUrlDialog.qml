// The URL dialog of a geodata file: at most 2048 characters, checked while typing; Reset (back to the built-in
// URL) in Cancel's place while the URL differs from it.
import QtQuick
import Tarvolen.UiKit

TextInputDialog {
    objectName: "geoUrlDialog"
    maxLength: 2048
    validateOnInteraction: true
}
