import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The e-mailed code that confirms the deletion request. `form` is a DeletionEmailState; while
// it submits nothing closes the dialog.
Dialog {
    id: dialog
    objectName: "deletionEmailDialog"
    required property var form
    signal answered()

    title: "Подтвердите удаление по email"
    modal: true
    closePolicy: form.submitting ? Popup.NoAutoClose : Popup.CloseOnEscape
    Material.theme: Material.Dark
    Material.accent: Theme.seed
    Material.foreground: Theme.textPrimary
    Material.background: Theme.surface
    anchors.centerIn: Overlay.overlay
    width: Math.min(parent ? parent.width - 48 : 520, 520)
    onClosed: answered()

    Connections {
        target: dialog.form
        function onFinished(answer) { dialog.close() }
    }

    ColumnLayout {
        width: parent.width
        spacing: 12
        Label {
            text: "Код отправлен на email аккаунта и действует 10 минут. До подтверждения аккаунт и VPN-доступ сохраняются. Если передумали — нажмите «Отмена»."
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        TextField {
            objectName: "deletion-email-code"
            placeholderText: "Код из письма"
            Accessible.name: "Код из письма"
            inputMethodHints: Qt.ImhDigitsOnly
            validator: RegularExpressionValidator { regularExpression: /[0-9]{0,6}/ }
            maximumLength: 6
            enabled: !dialog.form.submitting
            text: dialog.form.code
            onTextEdited: dialog.form.code = text
            onAccepted: dialog.form.submitCode()
            Layout.fillWidth: true
        }
        Label {
            objectName: "deletionError"
            visible: dialog.form.error.length > 0
            text: dialog.form.error
            color: "#FFC107"
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    footer: DialogButtonBox {
        Button {
            text: "Отмена"
            flat: true
            enabled: !dialog.form.submitting
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            onClicked: dialog.close()
        }
        Button {
            text: dialog.form.submitting ? "Подтверждаем…" : "Подтвердить удаление"
            highlighted: true
            enabled: !dialog.form.submitting
            onClicked: dialog.form.submitCode()
        }
    }
}
