"""The echo gadget of the real-stack VM: a GATT application and two advertisements registered
with bluetoothd on one adapter (hci1).

Service 6E400001-..., characteristic 6E400002-... with write, write-without-response and
notify; every write is logged and, while a central is subscribed, sent back as a
notification. The advertisements carry the service UUID and a local name with "Quorvane" in
it (bluetoothd puts the name into the scan response: 31 bytes of advertising data hold the
flags and the 128-bit UUID, not the name too).

btvirt only reports an advertisement when advertising or scanning is switched on, so a scan
that starts later may never see a device that advertises steadily. Two identical
advertisements with Duration 1 make the kernel rotate them and switch advertising on again
every second: every scan gets a fresh report within a second.

Everything is registered again when bluetoothd comes back (name owner change). One line per
event on stdout, read by the driver: READY, WRITE n=.. type=.. mtu=.. device=.. hex=..,
NOTIFY on|off, LINK up|down <device>, POWERED True|False, BLUEZ up|down, AGENT ...
SIGUSR1 switches the gadget "off" (no advertising, links dropped), SIGUSR2 back "on".
"""

import argparse
import sys
import time

import dbus
import dbus.exceptions
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = "org.bluez"
OM_IFACE = "org.freedesktop.DBus.ObjectManager"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
GATT_MANAGER = "org.bluez.GattManager1"
AD_MANAGER = "org.bluez.LEAdvertisingManager1"
SERVICE_IFACE = "org.bluez.GattService1"
CHRC_IFACE = "org.bluez.GattCharacteristic1"
AD_IFACE = "org.bluez.LEAdvertisement1"
UART_SERVICE = "6e400001-b5a3-f393-e0a9-e50e24dcca9e"
UART_CHAR = "6e400002-b5a3-f393-e0a9-e50e24dcca9e"
APP_PATH = "/quorvane/gadget"
# Typed: dbus-python cannot guess the type of an empty dict when it calls a bluetoothd that has
# just started and has not answered its introspection yet.
NO_OPTIONS = dbus.Dictionary({}, signature="sv")

T0 = time.monotonic()


def emit(line):
    print(f"{time.monotonic() - T0:8.3f} {line}", flush=True)


class InvalidArgs(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.InvalidArgs"


class Characteristic(dbus.service.Object):
    def __init__(self, bus, path, service_path):
        super().__init__(bus, path)
        self.path = path
        self.service_path = service_path
        self.notifying = False

    def properties(self):
        return {CHRC_IFACE: {
            "UUID": UART_CHAR,
            "Service": dbus.ObjectPath(self.service_path),
            "Flags": dbus.Array(["write", "write-without-response", "notify"], signature="s"),
        }}

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != CHRC_IFACE:
            raise InvalidArgs()
        return self.properties()[CHRC_IFACE]

    @dbus.service.method(CHRC_IFACE, in_signature="aya{sv}")
    def WriteValue(self, value, options):
        data = bytes(value)
        emit(f"WRITE n={len(data)} type={options.get('type', '-')} mtu={int(options.get('mtu', 0))}"
             f" device={options.get('device', '-')} hex={data.hex()}")
        if self.notifying:
            # A BlueZ 5.66 server sends notifications to a BlueZ client as Multiple Handle
            # Value Notifications, whose 4-byte handle and length leave MTU - 5 bytes for the
            # value: it cuts longer values short. Echo in pieces that fit.
            piece = max(int(options.get("mtu", 23)) - 5, 1)
            for i in range(0, len(data), piece):
                self.PropertiesChanged(
                    CHRC_IFACE, {"Value": dbus.Array(data[i:i + piece], signature="y")}, [])

    @dbus.service.method(CHRC_IFACE)
    def StartNotify(self):
        self.notifying = True
        emit("NOTIFY on")

    @dbus.service.method(CHRC_IFACE)
    def StopNotify(self):
        self.notifying = False
        emit("NOTIFY off")

    @dbus.service.signal(PROPS_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Service(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path

    def properties(self):
        return {SERVICE_IFACE: {"UUID": UART_SERVICE, "Primary": True}}

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != SERVICE_IFACE:
            raise InvalidArgs()
        return self.properties()[SERVICE_IFACE]


class Application(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, APP_PATH)
        self.service = Service(bus, APP_PATH + "/service0")
        self.chrc = Characteristic(bus, APP_PATH + "/service0/char0", self.service.path)

    @dbus.service.method(OM_IFACE, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return {dbus.ObjectPath(self.service.path): self.service.properties(),
                dbus.ObjectPath(self.chrc.path): self.chrc.properties()}


class Advertisement(dbus.service.Object):
    def __init__(self, bus, path, name):
        super().__init__(bus, path)
        self.path = path
        self.props = {
            "Type": "peripheral",
            "ServiceUUIDs": dbus.Array([UART_SERVICE], signature="s"),
            "LocalName": name,
            "Discoverable": True,
            "Duration": dbus.UInt16(1),
        }

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != AD_IFACE:
            raise InvalidArgs()
        return self.props

    @dbus.service.method(AD_IFACE)
    def Release(self):
        emit(f"ADVERTISEMENT released {self.path}")


class Rejected(dbus.exceptions.DBusException):
    _dbus_error_name = "org.bluez.Error.Rejected"


class GadgetAgent(dbus.service.Object):
    """The gadget's own pairing decisions: it has no display and no keys, so it accepts Just
    Works for its own adapter and refuses anything asked about another adapter's devices."""

    def __init__(self, bus, path, adapter_path):
        super().__init__(bus, path)
        self.adapter_path = adapter_path

    def _own(self, method, device, extra=""):
        mine = str(device).startswith(self.adapter_path + "/")
        emit(f"AGENT {method} {device}{extra}{'' if mine else ' FOREIGN (rejected)'}")
        if not mine:
            raise Rejected("not the gadget's adapter")

    @dbus.service.method("org.bluez.Agent1", in_signature="o")
    def RequestAuthorization(self, device):
        self._own("RequestAuthorization", device)

    @dbus.service.method("org.bluez.Agent1", in_signature="ou")
    def RequestConfirmation(self, device, passkey):
        self._own("RequestConfirmation", device, f" {passkey:06d}")

    @dbus.service.method("org.bluez.Agent1", in_signature="os")
    def AuthorizeService(self, device, uuid):
        self._own("AuthorizeService", device, f" {uuid}")

    @dbus.service.method("org.bluez.Agent1", in_signature="o", out_signature="u")
    def RequestPasskey(self, device):
        emit(f"AGENT RequestPasskey {device} (rejected)")
        raise Rejected("no keyboard")

    @dbus.service.method("org.bluez.Agent1", in_signature="ouq")
    def DisplayPasskey(self, device, passkey, entered):
        emit(f"AGENT DisplayPasskey {device} {passkey:06d}")

    @dbus.service.method("org.bluez.Agent1")
    def Cancel(self):
        emit("AGENT Cancel")

    @dbus.service.method("org.bluez.Agent1")
    def Release(self):
        emit("AGENT Release")


class Gadget:
    def __init__(self, bus, adapter, name):
        self.bus = bus
        self.adapter_path = f"/org/bluez/{adapter}"
        self.app = Application(bus)
        self.agent = GadgetAgent(bus, APP_PATH + "/agent", self.adapter_path)
        self.agent_registered = False
        self.ads = [Advertisement(bus, f"{APP_PATH}/ad{i}", name) for i in range(2)]
        self.app_registered = False
        self.pending = 0
        bus.add_signal_receiver(self.on_owner, "NameOwnerChanged", "org.freedesktop.DBus",
                                arg0=BLUEZ)
        bus.add_signal_receiver(self.on_props, "PropertiesChanged", PROPS_IFACE, BLUEZ,
                                path_keyword="path")

    def on_owner(self, name, old, new):
        emit(f"BLUEZ {'up' if new else 'down'}")
        self.app_registered = False
        self.agent_registered = False
        if new:
            GLib.timeout_add(300, self.try_register)

    def on_props(self, interface, changed, invalidated, path):
        if interface == "org.bluez.Adapter1" and path == self.adapter_path and "Powered" in changed:
            # The kernel keeps the advertisements across a power cycle and advertises again
            # by itself; registering them anew would race with a central's connection.
            emit(f"POWERED {bool(changed['Powered'])}")
        elif (interface == "org.bluez.Device1" and path.startswith(self.adapter_path + "/")
              and "Connected" in changed):
            emit(f"LINK {'up' if changed['Connected'] else 'down'} {path}")

    def try_register(self):
        """Registers once the adapter is there and powered and offers the managers it registers
        with (bluetoothd adds the advertising manager only once the kernel has told it the
        controller's advertising features, after the adapter); True asks GLib to call again."""
        try:
            adapter = self.bus.get_object(BLUEZ, self.adapter_path)
            powered = adapter.Get("org.bluez.Adapter1", "Powered", dbus_interface=PROPS_IFACE)
            om = dbus.Interface(self.bus.get_object(BLUEZ, "/"), OM_IFACE)
            interfaces = om.GetManagedObjects().get(dbus.ObjectPath(self.adapter_path), {})
        except dbus.exceptions.DBusException:
            return True
        if not powered or AD_MANAGER not in interfaces or GATT_MANAGER not in interfaces:
            return True
        self.register()
        return False

    def register(self):
        """Registers the agent, the application and the advertisements with a bluetoothd
        that has just started."""
        adapter = self.bus.get_object(BLUEZ, self.adapter_path)
        try:
            # Without the general-discoverable flag bluetoothd ignores a new device's reports.
            adapter.Set("org.bluez.Adapter1", "DiscoverableTimeout", dbus.UInt32(0),
                        dbus_interface=PROPS_IFACE)
            adapter.Set("org.bluez.Adapter1", "Discoverable", True, dbus_interface=PROPS_IFACE)
        except dbus.exceptions.DBusException as e:
            emit(f"ERROR discoverable: {e.get_dbus_name()} {e.get_dbus_message()}")
        ads = dbus.Interface(adapter, AD_MANAGER)
        for ad in self.ads:
            try:
                ads.UnregisterAdvertisement(ad.path)
            except dbus.exceptions.DBusException:
                pass
        if not self.agent_registered:
            agents = dbus.Interface(self.bus.get_object(BLUEZ, "/org/bluez"),
                                    "org.bluez.AgentManager1")
            agents.RegisterAgent(self.agent._object_path, "NoInputNoOutput")
            # One bluetoothd serves both controllers and sends the requests of the gadget's
            # side to the default agent, whose capability also becomes both controllers' IO
            # capability. The gadget keeps that role (the bridge never asks for it; the probe
            # may not, see quorvane-realstack.conf), so it decides for itself and pairs as a
            # NoInputNoOutput device, as it would on a machine of its own; a central's own
            # Pair() still goes to that central's agent.
            agents.RequestDefaultAgent(self.agent._object_path)
            self.agent_registered = True
        self.pending = len(self.ads)
        if not self.app_registered:
            self.pending += 1
            # Asynchronous: bluetoothd calls back into this process before it answers.
            dbus.Interface(adapter, GATT_MANAGER).RegisterApplication(
                APP_PATH, NO_OPTIONS, reply_handler=self.registered_one,
                error_handler=lambda e: self.failed("application", e))
            self.app_registered = True
        for ad in self.ads:
            ads.RegisterAdvertisement(ad.path, NO_OPTIONS, reply_handler=self.registered_one,
                                      error_handler=lambda e: self.failed("advertisement", e))

    def registered_one(self):
        self.pending -= 1
        if self.pending == 0:
            emit("READY")

    def failed(self, what, error):
        emit(f"ERROR register {what}: {error.get_dbus_name()} {error.get_dbus_message()}")

    def go_away(self):
        """Stops advertising and drops every link, as a gadget that is switched off. (Powering
        hci1 off is no substitute: btvirt's controller goes on advertising and accepting
        connections while the kernel has it down.)"""
        emit("GOING AWAY")
        adapter = self.bus.get_object(BLUEZ, self.adapter_path)
        ads = dbus.Interface(adapter, AD_MANAGER)
        for ad in self.ads:
            try:
                ads.UnregisterAdvertisement(ad.path)
            except dbus.exceptions.DBusException as e:
                emit(f"ERROR unregister: {e.get_dbus_name()}")
        om = dbus.Interface(self.bus.get_object(BLUEZ, "/"), OM_IFACE)
        for path, ifaces in om.GetManagedObjects().items():
            dev = ifaces.get("org.bluez.Device1")
            if dev and path.startswith(self.adapter_path + "/") and dev.get("Connected"):
                emit(f"DISCONNECTING {path}")
                dbus.Interface(self.bus.get_object(BLUEZ, path), "org.bluez.Device1").Disconnect(
                    reply_handler=lambda: emit("GONE"),
                    error_handler=lambda e: emit(f"ERROR disconnect: {e.get_dbus_name()}"))
        return True  # keep the signal source

    def come_back(self):
        """Advertises again, as a gadget that is switched back on."""
        emit("COMING BACK")
        self.register()
        return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--adapter", default="hci1")
    parser.add_argument("--name", default="Quorvane-Echo")
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    gadget = Gadget(bus, args.adapter, args.name)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 10, gadget.go_away)  # SIGUSR1
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 12, gadget.come_back)  # SIGUSR2
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, lambda: loop.quit())  # SIGTERM
    if bus.name_has_owner(BLUEZ):
        GLib.timeout_add(300, gadget.try_register)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
