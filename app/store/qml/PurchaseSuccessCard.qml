import QtQuick
import Quillon
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The confirmation after a purchase came through: announced to screen readers, with a short
// burst of confetti when it first shows.
Pane {
    id: card
    objectName: "purchaseSuccess"
    property string title
    property string body
    signal closeRequested()
    // The animation's progress, 0 to 1.
    property real t: 0

    padding: 16
    // Two children (the row and the confetti): the pane cannot size itself from them.
    contentWidth: row.implicitWidth
    contentHeight: row.implicitHeight
    Accessible.role: Accessible.AlertMessage
    Accessible.name: title + ". " + body
    background: Rectangle {
        color: Theme.surface
        radius: 16
        border.width: 1
        border.color: Theme.seed
    }

    NumberAnimation on t {
        id: burst
        from: 0
        to: 1
        duration: 1350
        running: false
    }
    Component.onCompleted: {
        // Without animations the card shows at its end state.
        if (Theme.animationDuration <= 0) t = 1
        else burst.start()
    }

    RowLayout {
        id: row
        width: parent.width
        spacing: 12
        Image {
            source: "icons/check.svg"
            sourceSize: Qt.size(32, 32)
            // Grows from 0.85 with a slight overshoot.
            scale: 0.85 + 0.15 * (1 + 2.70158 * Math.pow(card.t - 1, 3) + 1.70158 * Math.pow(card.t - 1, 2))
            Accessible.ignored: true
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                objectName: "purchaseSuccessTitle"
                text: card.title
                font.weight: Font.Bold
                Layout.fillWidth: true
            }
            Label {
                text: card.body
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        ToolButton {
            icon.source: "icons/close.svg"
            Accessible.name: "Скрыть подтверждение"
            ToolTip.visible: hovered
            ToolTip.text: "Скрыть подтверждение"
            onClicked: card.closeRequested()
        }
    }

    // The confetti: 22 pieces flying out along the golden angle and falling.
    Canvas {
        id: confetti
        anchors.fill: parent
        property real t: card.t
        onTChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            if (t <= 0 || t >= 1) return
            const colours = ["#5CE6C1", "#FFD58C", "#8DBFFF"]
            ctx.globalAlpha = 1 - t
            for (let i = 0; i < 22; ++i) {
                const a = i * 2.39996
                const x = Math.cos(a) * width * 0.55 * t + width / 2
                const y = Math.sin(a) * 65 * t + 25 + 115 * t * t
                ctx.save()
                ctx.translate(x, y)
                ctx.rotate(a + 3 * t)
                ctx.fillStyle = colours[i % 3]
                ctx.beginPath()
                ctx.roundedRect(-2, -4, 4, 8, 1, 1)
                ctx.fill()
                ctx.restore()
            }
        }
    }
}
