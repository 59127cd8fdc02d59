"""A minimal BLE central on hci0 that proves the VM's stack before any program is put on it:
scan, Just Works pairing through its own default agent, GATT, a write of each kind and the
notification that echoes it. Prints one "PROBE ..." line per step and "PROBE OK" at the end;
exits non-zero at the first failure.

The calls that make bluetoothd call back into this process (Pair, via the agent) are made
asynchronously while a GLib loop runs; all others are plain blocking calls.
"""

import sys
import time

import dbus
import dbus.exceptions
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = "org.bluez"
PROPS = "org.freedesktop.DBus.Properties"
UART_SERVICE = "6e400001-b5a3-f393-e0a9-e50e24dcca9e"
UART_CHAR = "6e400002-b5a3-f393-e0a9-e50e24dcca9e"
AGENT_PATH = "/quorvane/probe_agent"
T0 = time.monotonic()


def say(line):
    print(f"{time.monotonic() - T0:8.3f} PROBE {line}", flush=True)


class Failed(Exception):
    pass


class Agent(dbus.service.Object):
    """Accepts whatever its own Pair() on hci0 asks (Just Works with a NoInputNoOutput
    gadget asks nothing)."""

    @dbus.service.method("org.bluez.Agent1", in_signature="o")
    def RequestAuthorization(self, device):
        say(f"agent RequestAuthorization {device}")

    @dbus.service.method("org.bluez.Agent1", in_signature="ou")
    def RequestConfirmation(self, device, passkey):
        say(f"agent RequestConfirmation {device} {passkey:06d}")

    @dbus.service.method("org.bluez.Agent1", in_signature="os")
    def AuthorizeService(self, device, uuid):
        say(f"agent AuthorizeService {device} {uuid}")

    @dbus.service.method("org.bluez.Agent1")
    def Cancel(self):
        say("agent Cancel")

    @dbus.service.method("org.bluez.Agent1")
    def Release(self):
        say("agent Release")


def run_until(condition, timeout, what):
    ctx = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise Failed(f"timed out after {timeout} s waiting for {what}")
        ctx.iteration(False) or time.sleep(0.02)


def objects(bus):
    om = dbus.Interface(bus.get_object(BLUEZ, "/"), "org.freedesktop.DBus.ObjectManager")
    return om.GetManagedObjects()


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    adapter_path = "/org/bluez/hci0"
    Agent(bus, AGENT_PATH)
    manager = dbus.Interface(bus.get_object(BLUEZ, "/org/bluez"), "org.bluez.AgentManager1")
    manager.RegisterAgent(AGENT_PATH, "KeyboardDisplay")
    try:
        manager.RequestDefaultAgent(AGENT_PATH)
    except dbus.exceptions.DBusException as e:
        say(f"RequestDefaultAgent refused: {e.get_dbus_name()} (the gadget keeps that role)")

    adapter = dbus.Interface(bus.get_object(BLUEZ, adapter_path), "org.bluez.Adapter1")
    adapter.SetDiscoveryFilter({"Transport": "le"})
    adapter.StartDiscovery()
    started = time.monotonic()
    found = {}

    def seen():
        for path, ifaces in objects(bus).items():
            dev = ifaces.get("org.bluez.Device1")
            if dev and path.startswith(adapter_path + "/") and (
                    "Quorvane" in str(dev.get("Name", "")) or UART_SERVICE in dev.get("UUIDs", [])):
                found.update(path=path, name=str(dev.get("Name", "")), rssi=dev.get("RSSI"))
                return True
        time.sleep(0.1)
        return False

    run_until(seen, 30, "the gadget in a scan")
    say(f"scan found {found['name']!r} rssi={found['rssi']} at {found['path']} "
        f"after {time.monotonic() - started:.2f} s")
    adapter.StopDiscovery()

    device = bus.get_object(BLUEZ, found["path"])
    outcome = {}
    started = time.monotonic()
    device.Pair(dbus_interface="org.bluez.Device1", timeout=90,
                reply_handler=lambda: outcome.update(ok=True),
                error_handler=lambda e: outcome.update(error=f"{e.get_dbus_name()}: "
                                                             f"{e.get_dbus_message()}"))
    run_until(lambda: outcome, 95, "Pair()")
    if "error" in outcome:
        raise Failed(f"Pair failed: {outcome['error']}")
    say(f"paired in {time.monotonic() - started:.2f} s")

    def resolved():
        time.sleep(0.05)
        return bool(device.Get("org.bluez.Device1", "ServicesResolved", dbus_interface=PROPS))

    run_until(resolved, 30, "ServicesResolved")
    props = device.GetAll("org.bluez.Device1", dbus_interface=PROPS)
    say(f"connected={bool(props['Connected'])} paired={bool(props['Paired'])} "
        f"bonded={bool(props.get('Bonded'))}")

    chrc_path = None
    for path, ifaces in objects(bus).items():
        c = ifaces.get("org.bluez.GattCharacteristic1")
        if c and path.startswith(found["path"] + "/") and str(c["UUID"]).lower() == UART_CHAR:
            chrc_path = path
            say(f"characteristic {path} flags={list(map(str, c['Flags']))} mtu={c.get('MTU')}")
    if not chrc_path:
        raise Failed("characteristic 6e400002 not found")
    chrc_obj = bus.get_object(BLUEZ, chrc_path)
    chrc = dbus.Interface(chrc_obj, "org.bluez.GattCharacteristic1")

    received = []
    bus.add_signal_receiver(
        lambda iface, changed, inv: received.append(bytes(changed["Value"]))
        if "Value" in changed else None,
        "PropertiesChanged", PROPS, BLUEZ, chrc_path)
    chrc.StartNotify()
    run_until(lambda: chrc_obj.Get("org.bluez.GattCharacteristic1", "Notifying",
                                   dbus_interface=PROPS), 10, "Notifying")
    for kind, payload in [("command", b"probe-command"), ("request", b"probe-request")]:
        started = time.monotonic()
        chrc.WriteValue(dbus.Array(payload, signature="y"), {"type": kind})
        run_until(lambda: payload in received, 10, f"the echo of a {kind} write")
        say(f"{kind} write echoed in {(time.monotonic() - started) * 1000:.0f} ms")
    say("OK")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Failed, dbus.exceptions.DBusException) as e:
        say(f"FAILED {e}")
        sys.exit(1)
