import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// "Выбрать тариф": the plans of the service as a full page over the home screen; payment
// happens on the site in the browser.
Popup {
    id: page
    objectName: "tariffPage"
    parent: Overlay.overlay
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    modal: true
    closePolicy: Popup.CloseOnEscape
    padding: 0
    visible: Store.open
    onClosed: Store.close()
    // A purchase that came through shows its card on the home screen, which this page covers.
    property string success: Home.successTitle
    onSuccessChanged: if (success !== "") Store.close()
    Material.theme: Material.Dark
    Material.accent: Theme.seed
    Material.foreground: Theme.textPrimary
    Material.background: Theme.background
    background: Rectangle { color: Theme.background }

    enter: Transition {
        ParallelAnimation {
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 280; easing.type: Easing.OutCubic }
            NumberAnimation { property: "y"; from: 40; to: 0; duration: 280; easing.type: Easing.OutCubic }
        }
    }
    exit: Transition {
        ParallelAnimation {
            NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 220; easing.type: Easing.InCubic }
            NumberAnimation { property: "y"; from: 0; to: 40; duration: 220; easing.type: Easing.InCubic }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        ToolBar {
            Layout.fillWidth: true
            Material.background: Theme.surface
            RowLayout {
                anchors.fill: parent
                ToolButton {
                    objectName: "tariffBack"
                    icon.source: "icons/close.svg"
                    Accessible.name: "Закрыть"
                    onClicked: page.close()
                }
                Label {
                    text: "Выбрать тариф"
                    font.pixelSize: 20
                    font.weight: Font.Bold
                    Layout.fillWidth: true
                }
            }
        }

        Label {
            visible: !Store.mayLoad
            text: "Проверьте состояние доступа в аккаунте."
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 48
        }
        BusyIndicator {
            objectName: "tariffProgress"
            visible: Store.mayLoad && Store.loading
            running: visible
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 48
        }
        ColumnLayout {
            visible: Store.mayLoad && Store.failed && !Store.loading
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 48
            spacing: 12
            Label { text: "Не удалось загрузить тарифы. Проверьте интернет." }
            Button {
                text: "Повторить"
                Layout.alignment: Qt.AlignHCenter
                onClicked: Store.retry()
            }
        }

        ScrollView {
            visible: Store.mayLoad && Store.loaded && !Store.loading
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ColumnLayout {
                width: Math.min(parent.width - 32, 680)
                x: (parent.width - width) / 2
                spacing: 12
                Item { implicitHeight: 8 }
                Label {
                    text: "Ваш доступ Quillon"
                    font.pixelSize: 22
                    font.weight: Font.Bold
                }
                Label {
                    text: "Выберите объём VLESS. В VIP1000 и VIP2000 трафик WireGuard безлимитный."
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                TabBar {
                    objectName: "tariffPeriod"
                    enabled: !Store.opening
                    currentIndex: Store.yearly ? 1 : 0
                    Layout.preferredWidth: 280
                    TabButton { text: "На месяц"; onClicked: Store.yearly = false }
                    TabButton { text: "На год"; onClicked: Store.yearly = true }
                }
                Label {
                    text: "Перед оплатой проверьте аккаунт на сайте. После оплаты вернитесь в приложение — доступ обновится автоматически."
                    color: Theme.textSecondary
                    wrapMode: Text.Wrap
                    font.pixelSize: 13
                    Layout.fillWidth: true
                }
                ProgressBar {
                    visible: Store.opening
                    indeterminate: true
                    Layout.fillWidth: true
                }
                Label {
                    visible: Store.planCount === 0
                    text: "Тарифы пока недоступны. Попробуйте позже."
                }
                Repeater {
                    model: Store.cards
                    delegate: TariffOfferCard {
                        card: modelData
                        Layout.fillWidth: true
                    }
                }
                Item { implicitHeight: 16 }
            }
        }
    }
}
