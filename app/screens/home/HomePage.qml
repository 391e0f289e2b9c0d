// The router's entry for the home screen: the account shell around the home pager.
import QtQuick
import Tarvolen.Screens.Home
import Tarvolen.Account.Shell

HomeShell {
    pageHost: Component { HomeScreen {} }
}
