// The scripts page of the current profile, as the advanced page opens it: it follows the current profile while
// it is open (none when there is no profile).
import QtQuick
import Tarvolen.State
import Tarvolen.Editors.Scripts

ScriptsPage {
    readonly property ProviderValue currentProfile: ProviderValue { name: "currentProfileIdProvider" }
    profileId: currentProfile.value
}
