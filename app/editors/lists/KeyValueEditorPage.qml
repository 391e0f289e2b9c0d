// The key-value editor: the list editor over entries {key, value} in the opener's order; keys are distinct, a
// value is any non-empty text (2048 characters at most), a key 512.
import QtQuick
import Tarvolen.Editors.Lists

ListEditorPage {
    objectName: "keyValueEditorPage"
    keyValue: true
    maxLength: 2048
    keyMaxLength: 512
}
