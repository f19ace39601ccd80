import QtQuick
import Quillon
import QtQuick.Controls.Material
import QtQuick.Layouts

// The account's access: what it allows now, with a refresh, and a way to a plan or to WireGuard.
Pane {
    id: card
    property string text: ""
    property bool canBuy: false
    property bool canSwitchToWireGuard: false
    property bool busy: false
    signal refresh()
    signal buy()
    signal switchToWireGuard()

    padding: 16
    background: Rectangle { color: Theme.surface; radius: 16 }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            Image { source: "icons/usage.svg"; sourceSize.width: 20; sourceSize.height: 20; Accessible.ignored: true }
            Label { text: "Доступ Quillon"; font.weight: Font.Bold; Layout.fillWidth: true }
            ToolButton {
                icon.source: "icons/refresh.svg"
                enabled: !card.busy
                Accessible.name: "Обновить доступ"
                ToolTip.visible: hovered
                ToolTip.text: "Обновить доступ"
                onClicked: card.refresh()
            }
        }
        Label { objectName: "accessText"; text: card.text; wrapMode: Text.Wrap; Layout.fillWidth: true }
        Button {
            objectName: "account-primary-action"
            visible: card.canBuy || card.canSwitchToWireGuard
            highlighted: true
            enabled: !card.busy
            text: card.canSwitchToWireGuard ? "Перейти на WireGuard" : "Выбрать тариф"
            icon.source: card.canSwitchToWireGuard ? "icons/shield.svg" : "icons/card.svg"
            onClicked: card.canSwitchToWireGuard ? card.switchToWireGuard() : card.buy()
        }
        Button {
            visible: card.canBuy && card.canSwitchToWireGuard
            flat: true
            enabled: !card.busy
            text: "Выбрать тариф"
            onClicked: card.buy()
        }
        Label {
            text: "Свои серверы и другие подписки продолжают работать."
            color: Theme.textSecondary
            font.pixelSize: 12
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
