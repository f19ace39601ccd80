import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Asks for a subscription: an HTTPS address, VLESS links or a JSON document. Answers the text
// as entered (the caller trims it), or nothing when cancelled.
Dialog {
    id: dialog
    objectName: "subscriptionImportDialog"
    signal answered(var text)
    property bool _answered: false

    title: "Добавить подписку"
    modal: true
    Material.theme: Material.Dark
    Material.accent: Theme.seed
    Material.foreground: Theme.textPrimary
    Material.background: Theme.surface
    anchors.centerIn: Overlay.overlay
    width: Math.min(parent ? parent.width - 48 : 560, 560)

    function answer(value) {
        if (_answered) return
        _answered = true
        answered(value)
        close()
    }
    onOpened: field.forceActiveFocus()
    onClosed: answer(undefined)

    ColumnLayout {
        anchors.fill: parent
        spacing: 6
        Label { text: "HTTPS-подписка, VLESS или JSON"; color: Theme.textSecondary; font.pixelSize: 13 }
        ScrollView {
            Layout.fillWidth: true
            // Two to five lines.
            Layout.preferredHeight: Math.min(Math.max(field.implicitHeight, field.font.pixelSize * 2 * 1.6 + 24),
                                             field.font.pixelSize * 5 * 1.6 + 24)
            TextArea {
                id: field
                objectName: "subscriptionField"
                placeholderText: "Вставьте ссылку провайдера"
                wrapMode: TextEdit.WrapAnywhere
                textFormat: TextEdit.PlainText
                inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                Accessible.name: "HTTPS-подписка, VLESS или JSON"
            }
        }
    }

    // The buttons carry no box roles: the box would close the dialog itself, and a close that
    // came before the button's own answer would read as a decline.
    footer: DialogButtonBox {
        Button {
            text: "Отмена"
            flat: true
            onClicked: dialog.answer(undefined)
        }
        Button {
            objectName: "pasteFromClipboard"
            text: "Из буфера"
            flat: true
            // The clipboard's plain text replaces the field; an empty clipboard empties it.
            onClicked: field.text = Home.clipboardText()
        }
        Button {
            objectName: "importAdd"
            text: "Добавить"
            highlighted: true
            onClicked: dialog.answer(field.text)
        }
    }
}
