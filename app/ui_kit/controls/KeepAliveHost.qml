import QtQuick

// A lazily loaded page that stays loaded while it is wanted (on screen) or any KeepAliveWrapper inside it holds
// a handle.
Loader {
    property bool wanted: true
    property int keepAliveHandles: 0
    active: wanted || keepAliveHandles > 0
}
