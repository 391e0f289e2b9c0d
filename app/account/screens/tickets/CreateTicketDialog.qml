// A new support ticket: subject, priority and message. Submit closes only with a subject and a message that are
// not blank; Cancel closes with nothing submitted. Pops {submitted, subject, message, level}.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvolen.UiKit

CommonDialog {
    id: dialog
    objectName: "createTicketDialog"
    signal popRequested(var result)
    signal dismissRequested()
    // The SupportTicketsPageState whose check decides.
    property QtObject checker
    property int level: 0
    title: Messages.text("createTicket")

    ColumnLayout {
        width: Math.min(520, dialog.innerWidth)
        spacing: 12
        DialogTextField {
            id: subject
            objectName: "ticketSubjectField"
            Layout.fillWidth: true
            label: Messages.text("ticketSubject")
            field.Accessible.name: Messages.text("ticketSubject")
        }
        ComboBox {
            id: priority
            objectName: "ticketPriorityBox"
            Layout.fillWidth: true
            model: [Messages.text("priorityLow"), Messages.text("priorityMedium"), Messages.text("priorityHigh")]
            currentIndex: dialog.level
            Accessible.name: Messages.text("ticketPriority")
            onActivated: function(index) { dialog.level = index < 0 ? 0 : index }
        }
        Label { text: Messages.text("ticketMessage") }
        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(Math.max(message.implicitHeight, 4 * 20 + 16), 8 * 20 + 16)
            TextArea {
                id: message
                objectName: "ticketMessageField"
                wrapMode: TextEdit.Wrap
                Accessible.name: Messages.text("ticketMessage")
            }
        }
    }

    function submit() {
        if (!dialog.checker || !dialog.checker.canSubmit(subject.text, message.text)) return
        dialog.popRequested({ submitted: true, subject: subject.text, message: message.text, level: dialog.level })
    }

    actions: [
        Button {
            objectName: "cancelButton"
            flat: true
            text: Messages.text("cancel")
            onClicked: dialog.popRequested({ submitted: false })
        },
        Button {
            objectName: "submitButton"
            highlighted: true
            text: Messages.text("submit")
            onClicked: dialog.submit()
        }
    ]
    Component.onCompleted: subject.field.forceActiveFocus()
}
