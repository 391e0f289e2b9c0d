// The system proxy's bypass list; while the system proxy is on, a change reaches the desktop's proxy setting.
import QtQuick
import Tarvolen.UiKit

ListSettingItem {
    objectName: "bypassDomainItem"
    provider: "networkSettingProvider"
    path: "bypassDomain"
    maxLength: 512
    title: Messages.text("bypassDomain")
    subtitle: Messages.text("bypassDomainDesc")
}
