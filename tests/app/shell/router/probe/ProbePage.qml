// A page bound to named state, as a screen is.
import QtQuick
import Tarvolen.State

Item {
    objectName: "probePage"
    ProviderValue { id: mode; name: "viewModeProvider" }
    ProviderList { id: groups; name: "groupsProvider" }
    Text { objectName: "probeText"; text: mode.value + " " + groups.count }
}
