import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Opens the dialog the controller asks for and hands the user's answer back to it, once.
Item {
    id: host

    Connections {
        target: Home
        function onDialogRequested(id, kind, args) {
            if (["login", "devices", "deletionEmail", "accountConfirm", "scan"].indexOf(kind) >= 0) return  // AccountDialogs
            const component = kind === "disclosure" ? disclosure
                            : kind === "import" ? importDialog
                            : kind === "helpNetwork" ? choiceDialog
                            : messageDialog
            const dialog = component.createObject(host, { requestId: id, kind: kind, args: args })
            dialog.open()
        }
    }

    Component {
        id: disclosure
        VpnDisclosure {
            property int requestId
            property string kind
            property var args
            onAnswered: (value) => { Home.answerDialog(requestId, value); destroy(1000) }
        }
    }

    Component {
        id: importDialog
        SubscriptionImportDialog {
            property int requestId
            property string kind
            property var args
            onAnswered: (value) => { Home.answerDialog(requestId, value === undefined ? null : value); destroy(1000) }
        }
    }

    // A message with up to two answers: the alert of a failing subscription, the external
    // network, and connection help.
    Component {
        id: messageDialog
        Dialog {
            id: d
            objectName: kind + "Dialog"
            property int requestId
            property string kind
            property var args
            property bool done: false
            function answer(value) {
                if (done) return
                done = true
                Home.answerDialog(requestId, value)
                close()
                destroy(1000)
            }
            onClosed: answer(kind === "subscriptionFailure" ? false : null)
            title: args.title
            modal: true
            Material.theme: Material.Dark
            Material.accent: Theme.seed
            Material.background: Theme.surface
            Material.foreground: Theme.textPrimary
            anchors.centerIn: Overlay.overlay
            width: Math.min(host.width - 48, 520)
            Label { width: parent.width; text: args.text; wrapMode: Text.Wrap }
            footer: DialogButtonBox {
                Button {
                    flat: true
                    text: d.kind === "subscriptionFailure" ? d.args.stay : (d.kind === "externalNetwork" ? d.args.button : d.args.close)
                    onClicked: d.answer(d.kind === "subscriptionFailure" ? false : null)
                }
                Button {
                    highlighted: true
                    visible: d.kind === "subscriptionFailure" || (d.kind === "connectionHelp" && !!d.args.action)
                    text: d.kind === "subscriptionFailure" ? d.args.accept : (d.args.actionLabel || "")
                    onClicked: d.answer(d.kind === "subscriptionFailure" ? true : d.args.action)
                }
            }
        }
    }

    Component {
        id: choiceDialog
        Dialog {
            id: c
            objectName: "helpNetworkDialog"
            property int requestId
            property string kind
            property var args
            property bool done: false
            function answer(value) {
                if (done) return
                done = true
                Home.answerDialog(requestId, value)
                close()
                destroy(1000)
            }
            onClosed: answer(null)
            title: args.title
            modal: true
            Material.theme: Material.Dark
            Material.accent: Theme.seed
            Material.background: Theme.surface
            Material.foreground: Theme.textPrimary
            anchors.centerIn: Overlay.overlay
            width: Math.min(host.width - 48, 520)
            ColumnLayout {
                width: parent.width
                Repeater {
                    model: c.args.choices
                    ItemDelegate {
                        required property string modelData
                        required property int index
                        Layout.fillWidth: true
                        text: modelData
                        onClicked: c.answer(index)
                    }
                }
            }
        }
    }
}
