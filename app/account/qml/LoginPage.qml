import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The sign-in page over the whole window: e-mail code or link, password, or the TV code as a
// QR code. It shows the state of `login` (a LoginState) and answers true once signed in;
// "Назад" closes it with no answer.
Popup {
    id: page
    objectName: "loginPage"
    required property var login
    signal answered(var value)
    property bool _answered: false

    function answer(value) {
        if (_answered) return
        _answered = true
        login.dispose()
        answered(value)
        close()
    }

    parent: Overlay.overlay
    x: 0; y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    modal: true
    padding: 0
    closePolicy: Popup.CloseOnEscape
    onClosed: answer(undefined)
    Material.theme: Material.Dark
    Material.accent: Theme.seed
    Material.foreground: Theme.textPrimary
    background: Rectangle { color: Theme.background }

    Connections {
        target: page.login
        function onFinished(ok) { page.answer(ok) }
    }
    // initState: the TV code is asked for after the first frame.
    Component.onCompleted: Qt.callLater(function() { page.login.start() })

    contentItem: Page {
        objectName: "loginPageContent"
        title: page.login.title
        Accessible.name: page.login.title
        background: Rectangle { color: Theme.background }
        header: ToolBar {
            Material.background: Theme.background
            Material.elevation: 0
            RowLayout {
                anchors.fill: parent
                ToolButton {
                    text: "‹"
                    font.pixelSize: 24
                    Accessible.name: "Назад"
                    ToolTip.visible: hovered
                    ToolTip.text: "Назад"
                    onClicked: page.answer(undefined)
                }
                Label {
                    objectName: "loginTitle"
                    text: page.login.title
                    font.pixelSize: 20
                    font.weight: Font.Bold
                    Layout.fillWidth: true
                }
            }
        }

        ScrollView {
            anchors.fill: parent
            contentWidth: availableWidth
            ColumnLayout {
                id: column
                width: Math.min(parent.width - 48, 480)
                x: (parent.width - width) / 2
                spacing: 14

                Item { Layout.preferredHeight: 16 }
                Label {
                    text: "Один аккаунт на ваших устройствах"
                    font.pixelSize: 22
                    font.weight: Font.Bold
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Label {
                    text: "Доступ и стартовый трафик определяются вашим аккаунтом. Повторный вход не создаёт новый бонус."
                    wrapMode: Text.Wrap
                    color: Theme.textSecondary
                    Layout.fillWidth: true
                }

                // The e-mail and password form.
                ColumnLayout {
                    visible: !page.login.tvMode || page.login.passwordMode
                    spacing: 12
                    Layout.fillWidth: true
                    TextField {
                        id: emailField
                        objectName: "emailField"
                        placeholderText: "Email"
                        Accessible.name: "Email"
                        Layout.fillWidth: true
                        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                        enabled: !page.login.loading
                        text: page.login.email
                        onTextEdited: page.login.email = text
                    }
                    TextField {
                        objectName: "passwordField"
                        visible: page.login.passwordMode
                        placeholderText: "Пароль"
                        Accessible.name: "Пароль"
                        echoMode: TextInput.Password
                        inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                        Layout.fillWidth: true
                        enabled: !page.login.loading
                        text: page.login.password
                        onTextEdited: page.login.password = text
                        onAccepted: page.login.signInWithPassword()
                    }
                    Button {
                        visible: page.login.passwordMode
                        text: "Войти"
                        highlighted: true
                        enabled: !page.login.loading
                        Layout.fillWidth: true
                        onClicked: page.login.signInWithPassword()
                    }
                    Button {
                        visible: !page.login.passwordMode && !page.login.challengeActive
                        text: "Получить код и ссылку"
                        highlighted: true
                        enabled: !page.login.loading
                        Layout.fillWidth: true
                        onClicked: page.login.requestCode()
                    }
                    TextField {
                        objectName: "codeField"
                        visible: !page.login.passwordMode && page.login.challengeActive
                        placeholderText: "Код из письма"
                        Accessible.name: "Код из письма"
                        inputMethodHints: Qt.ImhDigitsOnly
                        validator: RegularExpressionValidator { regularExpression: /[0-9]{0,6}/ }
                        maximumLength: 6
                        Layout.fillWidth: true
                        enabled: !page.login.loading
                        text: page.login.code
                        onTextEdited: page.login.code = text
                        onAccepted: page.login.verifyCode()
                    }
                    Label {
                        visible: !page.login.passwordMode && page.login.challengeActive
                        text: "Или откройте ссылку из письма и подтвердите вход. Приложение продолжит автоматически."
                        wrapMode: Text.Wrap
                        color: Theme.textSecondary
                        Layout.fillWidth: true
                    }
                    Button {
                        visible: !page.login.passwordMode && page.login.challengeActive
                        text: "Войти"
                        highlighted: true
                        enabled: !page.login.loading
                        Layout.fillWidth: true
                        onClicked: page.login.verifyCode()
                    }
                    Button {
                        visible: !page.login.passwordMode && page.login.challengeActive
                        text: "Отправить новое письмо"
                        flat: true
                        enabled: !page.login.loading
                        onClicked: page.login.requestCode()
                    }
                }

                // The TV code: a QR code of the address and the code to confirm on a phone.
                ColumnLayout {
                    visible: page.login.tvMode && !page.login.passwordMode
                    spacing: 12
                    Layout.fillWidth: true
                    Rectangle {
                        visible: page.login.verificationUri.length > 0
                        color: "white"
                        Layout.preferredWidth: 240
                        Layout.preferredHeight: 240
                        Layout.alignment: Qt.AlignHCenter
                        Image {
                            objectName: "tvQrCode"
                            anchors.fill: parent
                            sourceSize.width: 240
                            sourceSize.height: 240
                            smooth: false
                            cache: false
                            source: page.login.verificationUri.length > 0
                                    ? "image://qr/" + encodeURIComponent(page.login.verificationUri) : ""
                            Accessible.role: Accessible.Graphic
                            Accessible.name: "QR-код для входа"
                        }
                    }
                    Label {
                        objectName: "tvUserCode"
                        visible: page.login.userCode.length > 0
                        text: page.login.userCode
                        font.pixelSize: 32
                        font.weight: Font.Bold
                        font.letterSpacing: 6
                        Layout.alignment: Qt.AlignHCenter
                    }
                    Label {
                        text: "Отсканируйте QR телефоном, войдите по email и подтвердите этот код."
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        Layout.fillWidth: true
                    }
                    Button {
                        text: "Обновить QR-код"
                        flat: true
                        enabled: !page.login.loading
                        Layout.alignment: Qt.AlignHCenter
                        onClicked: page.login.refreshTv()
                    }
                }

                Button {
                    visible: !page.login.challengeActive
                    flat: true
                    text: page.login.passwordMode ? "Вход по email" : "У меня есть пароль"
                    enabled: !page.login.loading
                    onClicked: page.login.switchLoginMethod()
                }
                BusyIndicator {
                    visible: page.login.loading
                    running: visible
                    Layout.alignment: Qt.AlignHCenter
                }
                Label {
                    objectName: "loginError"
                    visible: page.login.error.length > 0
                    text: page.login.error
                    color: "#FFC107"
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Item { Layout.preferredHeight: 24 }
            }
        }
    }
}
