import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The account's pages and dialogs that the controller asks for: the login page, the devices,
// the deletion code, the scan page and the two confirmations (logout, deletion request).
Item {
    id: host
    readonly property var kinds: ["login", "devices", "deletionEmail", "accountConfirm", "scan"]

    Connections {
        target: Home
        function onDialogRequested(id, kind, args) {
            let dialog = null
            if (kind === "login") dialog = loginPage.createObject(host, { requestId: id, login: args.state })
            else if (kind === "devices") dialog = devices.createObject(host, { requestId: id, devices: args.state })
            else if (kind === "deletionEmail") dialog = deletion.createObject(host, { requestId: id, form: args.state })
            else if (kind === "scan") dialog = scanPage.createObject(host, { requestId: id, scan: args.state })
            else if (kind === "accountConfirm") dialog = confirm.createObject(host, { requestId: id, args: args })
            if (dialog) dialog.open()
        }
    }

    Component {
        id: loginPage
        LoginPage {
            property int requestId
            onAnswered: (value) => { Home.answerDialog(requestId, value === undefined ? null : value); destroy(1000) }
        }
    }
    Component {
        id: scanPage
        ScanPage {
            property int requestId
            onAnswered: (value) => { Home.answerDialog(requestId, value === undefined ? null : value); destroy(1000) }
        }
    }
    Component {
        id: devices
        DevicesDialog {
            property int requestId
            onAnswered: { Home.answerDialog(requestId, null); destroy(1000) }
        }
    }
    Component {
        id: deletion
        DeletionEmailDialog {
            property int requestId
            onAnswered: { Home.answerDialog(requestId, null); destroy(1000) }
        }
    }
    Component {
        id: confirm
        Dialog {
            id: d
            objectName: "accountConfirmDialog"
            property int requestId
            property var args
            property bool done: false
            function answer(value) {
                if (done) return
                done = true
                Home.answerDialog(requestId, value)
                close()
                destroy(1000)
            }
            onClosed: answer(false)
            title: args.title
            modal: true
            Material.theme: Material.Dark
            Material.accent: Theme.seed
            Material.background: Theme.surface
            Material.foreground: Theme.textPrimary
            anchors.centerIn: Overlay.overlay
            width: Math.min(host.width - 48, 560)
            height: Math.min(implicitHeight, host.height - 48)
            ScrollView {
                anchors.fill: parent
                contentWidth: availableWidth
                Label { width: parent.width; text: d.args.text; wrapMode: Text.Wrap }
            }
            footer: DialogButtonBox {
                Button { flat: true; text: d.args.cancel; onClicked: d.answer(false) }
                Button { highlighted: true; text: d.args.accept; onClicked: d.answer(true) }
            }
        }
    }
}
