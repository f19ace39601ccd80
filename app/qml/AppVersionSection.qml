import QtQuick
import Quillon
import QtQuick.Controls.Material
import QtQuick.Layouts

// "Лицензии" and the installed version.
ColumnLayout {
    id: section
    spacing: 4
    Button {
        objectName: "licencesButton"
        flat: true
        text: "Лицензии"
        onClicked: licences.open()
    }
    Label {
        objectName: "versionLine"
        text: Home.versionLine
        color: Theme.textSecondary
        font.pixelSize: 12
    }
    LicencesPage { id: licences }
}
