// Shows its content under the scheme generated from `seedColor` (ARGB, or none for the system accent) for the
// ambient brightness, ignoring the user's primary colour; the configured variant still applies. The content reads
// the scheme from `colors`.
import QtQuick
import Tarvolen.Style
import Tarvolen.State

Item {
    id: preview
    objectName: "seedSchemePreview"
    property var seedColor: undefined
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    ProviderValue {
        id: scheme
        name: "genColorSchemeProvider"
        arg: [Theme.dark ? "dark" : "light",
              preview.seedColor === undefined || preview.seedColor === null ? null : preview.seedColor, true]
    }
    // Role name -> colour.
    readonly property var colors: {
        const roles = scheme.value
        if (roles === undefined) return ({})
        const out = {}
        for (const name in roles) {
            const v = roles[name]
            out[name] = Qt.rgba(((v >>> 16) & 255) / 255, ((v >>> 8) & 255) / 255, (v & 255) / 255,
                                ((v >>> 24) & 255) / 255)
        }
        return out
    }
    Item {
        id: holder
        anchors.fill: parent
    }
}
