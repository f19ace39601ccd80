import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The manual update check of the settings sheet, its last result and the offer's button.
ColumnLayout {
    id: controls
    objectName: "updateControls"
    spacing: 4

    Button {
        objectName: "updateCheck"
        text: Updates.checkLabel
        enabled: !Updates.checking
        icon.source: Updates.checking ? "" : "icons/update.svg"
        onClicked: Updates.check()
        BusyIndicator {
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            width: 20
            height: 20
            running: Updates.checking
            visible: running
        }
    }
    Label {
        objectName: "updateStatus"
        visible: text !== ""
        text: Updates.statusText
        color: Theme.textSecondary
        font.pixelSize: 13
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Button {
        objectName: "updateControlsOpen"
        visible: Updates.hasOffer
        flat: true
        text: Updates.buttonText
        onClicked: Updates.openUpdateNow()
    }
}
