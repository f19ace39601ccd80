import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The one-time marketing offer. It cannot be dismissed: the user answers with a plan or
// continues with the current one, and may hide the offer for good on the way.
Dialog {
    id: dialog
    objectName: "vipDayDialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 440, 480)
    modal: true
    closePolicy: Popup.NoAutoClose
    visible: VipDay.open
    title: VipDay.title
    Material.theme: Material.Dark
    Material.accent: Theme.seed
    Material.background: Theme.surface
    Material.foreground: Theme.textPrimary

    ColumnLayout {
        width: parent.width
        spacing: 10
        enabled: !VipDay.saving

        Label {
            objectName: "vipDayFeatures"
            text: "2000 ГБ VLESS и неограниченное число устройств.\n"
                  + "Безлимитный трафик в WireGuard-конфигурациях.\n"
                  + "Обход белых списков в мобильных сетях МегаФон, Yota, МТС, Билайн, T2 и других."
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            objectName: "vipDayCurrent"
            text: VipDay.currentText
            wrapMode: Text.Wrap
            color: Theme.textSecondary
            Layout.fillWidth: true
        }
        Repeater {
            model: VipDay.plans
            delegate: ColumnLayout {
                required property var modelData
                required property int index
                spacing: 4
                Layout.fillWidth: true
                Label {
                    text: modelData.line
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "vipDayPlan" + index
                    text: modelData.button
                    enabled: modelData.enabled
                    highlighted: true
                    Layout.fillWidth: true
                    onClicked: VipDay.choose(index)
                }
            }
        }
        CheckBox {
            objectName: "vipDayHide"
            text: "Не показывать больше"
            checked: VipDay.dontShowAgain
            onToggled: VipDay.dontShowAgain = checked
        }
        Label {
            objectName: "vipDayError"
            visible: VipDay.error !== ""
            text: VipDay.error
            color: Theme.error
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    footer: DialogButtonBox {
        enabled: !VipDay.saving
        Button {
            objectName: "vipDayContinue"
            text: VipDay.continueText
            flat: true
            onClicked: VipDay.proceed()
        }
    }
}
