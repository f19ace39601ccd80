import QtQuick
import QtTest
import "qrc:/quillon"

// The power button's ring and face follow connected, busy and transitional.
TestCase {
    id: test
    name: "VpnPowerButton"
    width: 300
    height: 300
    when: windowShown

    Component {
        id: buttonComponent
        VpnPowerButton { reducedMotion: true; label: "Включить VLESS" }
    }

    // Items parented to the test case itself are not shown; the window's content item is.
    function make(properties) {
        return createTemporaryObject(buttonComponent, test.Window.contentItem, properties || {})
    }

    function ringOf(button) {
        for (let i = 0; i < button.children.length; ++i)
            if (button.children[i].progress !== undefined) return button.children[i]
        return null
    }
    function faceOf(button) { return findChild(button, "vpnPowerButton") }

    function test_ring_and_scale_by_state_data() {
        return [
            { tag: "idle", connected: false, busy: false, transitional: false, progress: 0, scale: 1 },
            { tag: "connected", connected: true, busy: false, transitional: false, progress: 1, scale: 1 },
            { tag: "busy", connected: false, busy: true, transitional: false, progress: 0.78, scale: 0.89 },
            { tag: "connecting", connected: false, busy: false, transitional: true, progress: 0.78, scale: 0.89 },
            { tag: "busy while connected", connected: true, busy: true, transitional: false, progress: 0.78, scale: 0.89 },
        ]
    }
    function test_ring_and_scale_by_state(data) {
        const button = make({ connected: data.connected, busy: data.busy, transitional: data.transitional })
        verify(button)
        tryCompare(ringOf(button), "progress", data.progress)
        tryCompare(faceOf(button), "scale", data.scale)
    }

    function test_press_and_disabled() {
        const button = make()
        const presses = createTemporaryObject(signalSpyComponent, test, { target: button, signalName: "pressed" })
        waitForRendering(button)
        mouseClick(faceOf(button))
        compare(presses.count, 1)
        button.pressable = false
        verify(!faceOf(button).enabled)
        mouseClick(faceOf(button))
        compare(presses.count, 1, "without a press action the button does nothing")
        compare(faceOf(button).Accessible.name, "Включить VLESS")
    }

    function test_ring_animates_over_520_ms_unless_motion_is_off() {
        const button = make({ reducedMotion: false })
        button.connected = true
        const ring = ringOf(button)
        verify(ring.progress < 1, "the ring moves, it does not jump")
        tryCompare(ring, "progress", 1, 3000)
    }

    Component { id: signalSpyComponent; SignalSpy {} }
}
