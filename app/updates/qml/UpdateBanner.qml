import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The standing offer of a newer build on the home list; empty without an offer.
Pane {
    id: banner
    objectName: "updateBanner"
    visible: Updates.hasOffer
    padding: 16
    Material.background: Theme.surface
    Material.elevation: 1
    background: Rectangle { color: Theme.surface; radius: 16 }

    ColumnLayout {
        width: parent.width
        spacing: 6
        Label {
            text: "Доступно обновление Quillon"
            font.weight: Font.Bold
            Layout.fillWidth: true
        }
        Label {
            objectName: "updateBannerLabel"
            text: Updates.label
            Layout.fillWidth: true
        }
        Label {
            text: Updates.bannerText
            color: Theme.textSecondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        RowLayout {
            spacing: 8
            Button {
                objectName: "updateBannerOpen"
                text: Updates.buttonText
                icon.source: "icons/update.svg"
                highlighted: true
                onClicked: Updates.openUpdateNow()
            }
            Button {
                objectName: "updateBannerLater"
                text: "Позже"
                flat: true
                onClicked: Updates.snooze()
            }
        }
    }
}
