// A failed load of account data: the error's text flattened from the panel's HTML, and Retry.
import QtQuick
import Tarvolen.UiKit
import Tarvolen.Account.Views

PanelErrorCard {
    id: root
    objectName: "panelErrorView"
    // The error's text form.
    property string errorText
    title: Messages.text("panelLoadFailed")
    detail: AccountViews.plainText(errorText)
}
