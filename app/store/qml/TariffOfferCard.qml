import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// One plan: what it gives, and the way to pay for it when the account may and the address is
// the service's own.
Pane {
    id: offer
    property var card: ({})
    objectName: "tariff-" + card.code
    padding: 16
    background: Rectangle {
        color: Theme.surface
        radius: 16
        border.width: offer.card.accent ? 2 : 1
        border.color: offer.card.accent ? Theme.seed : Qt.rgba(1, 1, 1, 0.12)
    }

    ColumnLayout {
        width: parent.width
        spacing: 6
        Label {
            text: offer.card.heading
            font.pixelSize: 18
            font.weight: Font.Bold
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label { text: offer.card.vless; wrapMode: Text.Wrap; Layout.fillWidth: true }
        Label { text: offer.card.networks; wrapMode: Text.Wrap; Layout.fillWidth: true }
        Label {
            visible: text !== ""
            text: offer.card.wireGuard
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            visible: text !== ""
            text: offer.card.locations
            color: Theme.textSecondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            visible: !offer.card.canPay
            text: offer.card.paymentNote
            color: Theme.amber
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Button {
            objectName: "tariffPay-" + offer.card.code
            visible: offer.card.canPay
            text: "Перейти к оплате"
            highlighted: true
            Layout.fillWidth: true
            onClicked: Store.pay(offer.card.code)
        }
        Label {
            visible: text !== ""
            text: offer.card.message
            color: Theme.error
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
