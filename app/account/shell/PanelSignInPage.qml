// The sign-in page: sign in, create an account or reset the password, the failure card when the panel cannot be
// used, the web-flow block when the panel wants a browser check. Every panel text is plain text.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit
import Tarvolen.Account.Views
import Tarvolen.Account.Shell

Item {
    id: page
    objectName: "panelSignInPage"
    // The gate that feeds the page (an AuthGateState).
    property QtObject gate
    readonly property PanelSignInPageState form: form
    PanelSignInPageState {
        id: form
        gate: page.gate
    }
    readonly property string mode: form.mode

    function modeText(login, register, reset) {
        return Messages.text(form.mode === "register" ? register : form.mode === "reset" ? reset : login)
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 64
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(920, scroll.width - 48)
            x: (scroll.width - width) / 2
            y: 32
            spacing: 12

            PanelLogo {
                Layout.alignment: Qt.AlignHCenter
                logoUrl: form.logoUrl
            }
            Label {
                objectName: "signInTitle"
                Layout.alignment: Qt.AlignHCenter
                text: page.modeText("welcomeBack", "signUp", "resetPassword")
                font.pixelSize: 26
                font.weight: Font.Bold
            }
            Label {
                objectName: "signInPrompt"
                Layout.alignment: Qt.AlignHCenter
                text: page.modeText("welcomeBackSignIn", "createAccountPrompt", "resetPasswordPrompt")
                color: page.Material.hintTextColor
            }
            ProgressBar {
                objectName: "signInProgress"
                visible: form.loading
                indeterminate: true
                Layout.fillWidth: true
            }

            // The failure card.
            Pane {
                objectName: "signInFailureCard"
                visible: form.unavailable
                Layout.fillWidth: true
                Material.elevation: 1
                padding: 16
                ColumnLayout {
                    width: parent.width
                    spacing: 8
                    Label {
                        objectName: "signInFailureTitle"
                        text: Messages.text(form.failureReason !== "" ? "xboardApiConnectionFailed" : "xboardNotConfigured")
                        font.weight: Font.Bold
                        font.pixelSize: 16
                    }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: Messages.text("xboardNotConfiguredDesc")
                    }
                    TextEdit {
                        objectName: "signInFailureReason"
                        visible: form.failureReason !== ""
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        wrapMode: Text.Wrap
                        textFormat: TextEdit.PlainText
                        text: Messages.text("xboardApiFailureReason", [form.failureReason])
                        color: page.Material.foreground
                    }
                    Button {
                        objectName: "signInRetry"
                        visible: form.canRetry
                        enabled: !form.retrying
                        text: (form.retrying ? "… " : "⟳ ") + Messages.text("retry")
                        onClicked: form.retry()
                    }
                }
            }

            // The panel wants a browser check for this mode: no field, only the way to its web page.
            ColumnLayout {
                objectName: "webFlowBlock"
                visible: form.needsWebFlow
                Layout.fillWidth: true
                spacing: 10
                Label { Layout.alignment: Qt.AlignHCenter; text: "⛨"; font.pixelSize: 36 }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: Messages.text("nativeRegistrationUnavailable")
                }
                Button {
                    objectName: "continueInPanel"
                    Layout.alignment: Qt.AlignHCenter
                    highlighted: true
                    enabled: !form.isUnavailable
                    text: "↗ " + Messages.text("continueInPanel")
                    Accessible.name: Messages.text("continueInPanel")
                    onClicked: form.continueInServiceCenter()
                }
            }

            ColumnLayout {
                objectName: "signInForm"
                visible: !form.needsWebFlow
                Layout.fillWidth: true
                spacing: 6

                RowLayout {
                    Layout.fillWidth: true
                    TextField {
                        id: emailField
                        objectName: "emailField"
                        Layout.fillWidth: true
                        placeholderText: Messages.text("email")
                        Accessible.name: Messages.text("email")
                        inputMethodHints: form.usesEmailDomainList ? Qt.ImhNone : Qt.ImhEmailCharactersOnly
                        text: form.email
                        onTextEdited: form.email = text
                    }
                    ComboBox {
                        objectName: "emailDomainList"
                        visible: form.usesEmailDomainList
                        model: form.emailDomains.map(d => "@" + d)
                        currentIndex: form.emailDomains.indexOf(form.selectedEmailDomain)
                        onActivated: index => { if (index >= 0) form.selectedEmailDomain = form.emailDomains[index] }
                    }
                }
                PlainLabel {
                    objectName: "emailError"
                    visible: form.emailError !== ""
                    text: form.emailError
                    color: page.Material.color(Material.Red)
                }

                RowLayout {
                    visible: form.showsEmailCode
                    Layout.fillWidth: true
                    TextField {
                        objectName: "emailCodeField"
                        Layout.fillWidth: true
                        placeholderText: Messages.text("emailCode")
                        inputMethodHints: Qt.ImhDigitsOnly
                        text: form.emailCode
                        onTextEdited: form.emailCode = text
                    }
                    Button {
                        objectName: "sendCodeButton"
                        flat: true
                        enabled: !form.sendingCode && !form.isUnavailable
                        text: Messages.text("sendCode")
                        onClicked: form.sendCode()
                    }
                }
                PlainLabel {
                    objectName: "emailCodeError"
                    visible: form.showsEmailCode && form.emailCodeError !== ""
                    text: form.emailCodeError
                    color: page.Material.color(Material.Red)
                }

                RowLayout {
                    Layout.fillWidth: true
                    TextField {
                        objectName: "passwordField"
                        Layout.fillWidth: true
                        placeholderText: Messages.text(form.mode === "reset" ? "newPassword" : "password")
                        Accessible.name: placeholderText
                        echoMode: form.passwordObscured ? TextInput.Password : TextInput.Normal
                        text: form.password
                        onTextEdited: form.password = text
                        onAccepted: form.submit()
                    }
                    ToolButton {
                        objectName: "passwordEye"
                        text: form.passwordObscured ? "◉" : "◎"
                        onClicked: form.togglePasswordObscured()
                    }
                }
                PlainLabel {
                    objectName: "passwordError"
                    visible: form.passwordError !== ""
                    text: form.passwordError
                    color: page.Material.color(Material.Red)
                }

                RowLayout {
                    visible: form.mode === "register"
                    Layout.fillWidth: true
                    TextField {
                        objectName: "confirmationField"
                        Layout.fillWidth: true
                        placeholderText: Messages.text("confirmPassword")
                        echoMode: form.confirmObscured ? TextInput.Password : TextInput.Normal
                        text: form.confirmation
                        onTextEdited: form.confirmation = text
                        onAccepted: form.submit()
                    }
                    ToolButton {
                        objectName: "confirmationEye"
                        text: form.confirmObscured ? "◉" : "◎"
                        onClicked: form.toggleConfirmObscured()
                    }
                }
                PlainLabel {
                    objectName: "confirmationError"
                    visible: form.mode === "register" && form.confirmationError !== ""
                    text: form.confirmationError
                    color: page.Material.color(Material.Red)
                }

                TextField {
                    objectName: "inviteCodeField"
                    visible: form.mode === "register"
                    Layout.fillWidth: true
                    placeholderText: form.inviteForce ? Messages.text("inviteCode")
                                                      : Messages.text("inviteCode") + " (" + Messages.text("optional") + ")"
                    text: form.inviteCode
                    onTextEdited: form.inviteCode = text
                }
                PlainLabel {
                    objectName: "inviteCodeError"
                    visible: form.mode === "register" && form.inviteCodeError !== ""
                    text: form.inviteCodeError
                    color: page.Material.color(Material.Red)
                }

                Button {
                    objectName: "submitButton"
                    Layout.fillWidth: true
                    highlighted: true
                    enabled: !form.submitting && !form.isUnavailable
                    text: form.submitting ? "…" : "→ " + page.modeText("signIn", "signUp", "resetPassword")
                    Accessible.name: page.modeText("signIn", "signUp", "resetPassword")
                    onClicked: form.submit()
                }
            }

            // The footer.
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                Button {
                    objectName: "signUpButton"
                    visible: form.mode === "login"
                    flat: true
                    enabled: !form.isUnavailable && form.registrationOpen
                    text: Messages.text("signUp")
                    onClicked: form.switchMode("register")
                }
                Button {
                    objectName: "forgotPasswordButton"
                    visible: form.mode === "login"
                    flat: true
                    enabled: !form.isUnavailable
                    text: Messages.text("forgotPassword")
                    onClicked: form.switchMode("reset")
                }
                Button {
                    objectName: "backToSignInButton"
                    visible: form.mode !== "login"
                    flat: true
                    text: Messages.text("backToSignIn")
                    onClicked: form.switchMode("login")
                }
                Button {
                    objectName: "termsButton"
                    visible: form.mode === "register" && form.tosUrl !== ""
                    flat: true
                    text: Messages.text("termsOfService")
                    onClicked: form.openTermsOfService()
                }
            }
        }
    }
}
