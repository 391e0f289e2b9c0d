// The router's entry for the home screen.
import QtQuick
import Tarvolen.Screens.Home

HomeScreen {}
