'''Mock BlueZ 5.66 for the Quorvane tests: python3-dbusmock's bluez5 template, extended.

What it adds to bluez5, as real bluetoothd does it:
- discovery per client (SetDiscoveryFilter, StartDiscovery, StopDiscovery from one sender) that
  makes the scripted gadgets appear and re-report RSSI, Name and UUIDs while it runs;
- agents per client; Pair() calls the caller's agent (else the default one): passkey entry,
  numeric comparison, authorization or just-works, and succeeds or fails by the answer;
- Connect() with ServicesResolved, the UART service and its characteristic 6E400002 with Flags,
  MTU, StartNotify/StopNotify, WriteValue and AcquireWrite (a socket, one datagram per write)
  that record each chunk and echo it as a notification while notifying: a Value signal for the
  StartNotify sessions (one per session, as bluetoothd sends them), a datagram on the
  socket of AcquireNotify while one is held;
- forced link loss, device removal, and clients forgotten when they leave the bus.

Run with /usr/bin/python3 -m dbusmock --template <this file> -p '<json scenario>'. The scenario:
{"adapters": [{"name": "hci0", "powered": true}],
 "gadgets": [{"address": "C0:FF:EE:00:00:01", "name": "Quorvane-1", ...options}]}
Gadget options (all optional): adapter ("hci0"), name, uuids (advertised, default the UART
service), rssi (-60), rssi_steps (later RSSI reports, 100 ms apart), name_later (the name comes
in a second report), advertising (true), paired (false: known to BlueZ and bonded), pairing
("justworks" | "passkey" | "confirm" | "authorize" | "display" | "error:<Name>"), passkey
(123456), mtu (247), flags (write, write-without-response, notify), echo (true), uart (true),
tx_char (false: also a 6E400003 notify characteristic), notify_error ("": StartNotify and
AcquireNotify fail so), connect_error (""),
resolve (true: ServicesResolved follows Connect), write_error (""), known (false: BlueZ knows
the unpaired device from an earlier scan), agent_timeout (60: seconds Pair() waits for the
agent's answer; then the agent gets Cancel and Pair() fails AuthenticationCanceled),
connected_unsignalled (false: Connected turns true without a PropertiesChanged signal), eatt
(null: no Server Supported Features; true or false: the feature's Enhanced ATT bit), bonded
(as paired: BlueZ holds keys; Pair() refuses AlreadyExists only then), security ("": the gadget
asks nothing; "request": on a link that Connect() brings up without keys, it asks to pair, and
the mock pairs through the default agent as bluetoothd does for a pairing no Pair() started;
until the link is secured StartNotify and WriteValue fail NotPermitted "Not paired"),
pair_hold (false: Pair() stays pending, after asking the agent, until CancelPairing or
Disconnect; it then fails AuthenticationCanceled), connect_hold (false: Connect() stays
pending until Disconnect, which fails it), acquire_notify ("": AcquireNotify hands out a
socket; "error:<Name>[:<message>]": it refuses so, as an older or busy bluetoothd would).

AcquireNotify as bluetoothd 5.66: refused NotPermitted while another socket is held,
InProgress while any StartNotify session exists (and StartNotify NotPermitted "Notify
acquired" while the socket is held); Value is not updated, NotifyAcquired and Notifying turn
true. A notification that finds the socket full waits for room up to 5 s (the link would pace
the gadget), then is dropped and counted (notify_dropped), as bluetoothd drops it. The
socket hangs up when the link drops; the client closing its end gives the subscription back.

Agents as in bluetoothd: one per client; the requests of a Pair() go to the agent of the client
that called it, else to the default agent; a pairing the gadget starts goes to the default
agent. Every request the mock sends to an agent is recorded as AgentRequest (method, owner).

Control (interface org.bluez.Mock on /): AddGadget, SetGadget, Advertise, DropLink,
HangUpNotify, RemoveGadgetDevice, Notify, NotifyBurst, GetWrites, ClearWrites, GadgetState, SetAdapterPowered, Calls, ForgetCalls,
StartOtherAgent (another client's agent, made the default one), DefaultAgent.
'''

import json
import os
import select
import socket
import time

import dbus
import dbus.bus
import dbus.lowlevel
import dbus.service
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5

BUS_NAME = bluez5.BUS_NAME
MAIN_OBJ = bluez5.MAIN_OBJ
SYSTEM_BUS = bluez5.SYSTEM_BUS
IS_OBJECT_MANAGER = bluez5.IS_OBJECT_MANAGER

MOCK_IFACE = 'org.bluez.Mock'
AGENT_MANAGER_IFACE = 'org.bluez.AgentManager1'
AGENT_IFACE = 'org.bluez.Agent1'
ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
PROPS_IFACE = 'org.freedesktop.DBus.Properties'

UART_SERVICE = '6e400001-b5a3-f393-e0a9-e50e24dcca9e'
UART_RX = '6e400002-b5a3-f393-e0a9-e50e24dcca9e'
UART_TX = '6e400003-b5a3-f393-e0a9-e50e24dcca9e'
GATT_SERVICE = '00001801-0000-1000-8000-00805f9b34fb'
SERVER_FEATURES = '00002b3a-0000-1000-8000-00805f9b34fb'

DEFAULTS = {
    'adapter': 'hci0', 'name': '', 'uuids': [UART_SERVICE], 'rssi': -60, 'rssi_steps': [],
    'name_later': False, 'advertising': True, 'paired': False, 'pairing': 'justworks',
    'passkey': 123456, 'mtu': 247, 'flags': ['write', 'write-without-response', 'notify'],
    'echo': True, 'uart': True, 'tx_char': False, 'notify_error': '', 'connect_error': '',
    'resolve': True, 'write_error': '', 'known': False, 'agent_timeout': 60,
    'connected_unsignalled': False, 'eatt': None, 'bonded': None, 'security': '',
    'pair_hold': False, 'connect_hold': False, 'acquire_notify': '',
}


def error(name, message=''):
    return dbus.exceptions.DBusException(message, name=name)


class World:
    '''Everything the mock knows besides the D-Bus objects themselves.'''

    def __init__(self):
        self.root = None
        self.conn = None
        self.gadgets = {}           # address -> Gadget
        self.agents = {}            # sender -> agent path
        self.default_agent = None   # (sender, path)
        self.discovery = {}         # adapter path -> set of senders
        self.filters = {}           # (adapter path, sender) -> filter dict
        self.calls = []             # (method, argument text) of client calls


WORLD = World()


def record(method, *args):
    WORLD.calls.append((method, ' '.join(repr(a) for a in args)))


def emit_changed(path, iface, changed, invalidated=()):
    '''PropertiesChanged straight onto the bus: the data path emits thousands of these.'''
    msg = dbus.lowlevel.SignalMessage(path, PROPS_IFACE, 'PropertiesChanged')
    msg.append(iface, dbus.Dictionary(changed, signature='sv'),
               dbus.Array(list(invalidated), signature='s'), signature='sa{sv}as')
    WORLD.conn.send_message(msg)


def set_props(path, iface, changed, invalidated=()):
    obj = mockobject.objects[path]
    for key, value in changed.items():
        obj.props.setdefault(iface, {})[key] = value
    for key in invalidated:
        obj.props.get(iface, {}).pop(key, None)
    emit_changed(path, iface, changed, invalidated)


def set_method(obj, iface, fn):
    '''Installs a dbus-python method (with sender or async callbacks) on a mock object.'''
    obj.methods.setdefault(iface, {})[fn.__name__] = (
        fn._dbus_in_signature, fn._dbus_out_signature, '', fn)


class Gadget:
    def __init__(self, address, options):
        self.address = address.upper()
        self.opts = dict(DEFAULTS)
        self.opts.update(options)
        self.paired = bool(self.opts['paired'])
        self.bonded = self.paired if self.opts['bonded'] is None else bool(self.opts['bonded'])
        self.secured = False        # this link is encrypted (keys, or a pairing on it)
        self.held_pair = None       # fail() of a Pair() held pending
        self.held_connect = None    # fail() of a Connect() held pending
        self.trusted = self.paired
        self.connected = False
        self.exported = False
        self.gatt_exported = False
        self.notify_senders = set()
        self.writes = []
        self.pairing = False
        self.step_source = None
        self.write_socket = None    # our end of an AcquireWrite socket pair
        self.write_watch = None
        self.notify_socket = None   # our end of an AcquireNotify socket pair
        self.notify_watch = None
        self.notify_owner = None
        self.notify_dropped = 0

    @property
    def adapter_path(self):
        return '/org/bluez/' + self.opts['adapter']

    @property
    def path(self):
        return self.adapter_path + '/dev_' + self.address.replace(':', '_')

    @property
    def service_path(self):
        return self.path + '/service000a'

    @property
    def rx_path(self):
        return self.service_path + '/char000b'

    @property
    def tx_path(self):
        return self.service_path + '/char000e'

    def notify_path(self):
        return self.tx_path if self.opts['tx_char'] else self.rx_path


def gadget_at(path):
    for gadget in WORLD.gadgets.values():
        if path in (gadget.path, gadget.rx_path, gadget.tx_path, gadget.service_path):
            return gadget
    raise error('org.freedesktop.DBus.Error.UnknownObject', path)


def str_array(items):
    return dbus.Array([dbus.String(i) for i in items], signature='s')


# --- devices ---

def export_device(gadget, with_rssi):
    props = {
        'Address': dbus.String(gadget.address),
        'AddressType': dbus.String('random'),
        'Alias': dbus.String(gadget.opts['name'] or gadget.address.replace(':', '-')),
        'Paired': dbus.Boolean(gadget.paired),
        'Bonded': dbus.Boolean(gadget.bonded),
        'Trusted': dbus.Boolean(gadget.trusted),
        'Blocked': dbus.Boolean(False),
        'LegacyPairing': dbus.Boolean(False),
        'Connected': dbus.Boolean(False),
        'ServicesResolved': dbus.Boolean(False),
        'UUIDs': str_array(gadget.opts['uuids'] if with_rssi else []),
        'Adapter': dbus.ObjectPath(gadget.adapter_path),
    }
    if gadget.opts['name'] and not (with_rssi and gadget.opts['name_later']):
        props['Name'] = dbus.String(gadget.opts['name'])
    if with_rssi:
        props['RSSI'] = dbus.Int16(gadget.opts['rssi'])
    WORLD.root.AddObject(gadget.path, DEVICE_IFACE, props, [])
    obj = mockobject.objects[gadget.path]
    for fn in (Connect, Disconnect, Pair, CancelPairing):
        set_method(obj, DEVICE_IFACE, fn)
    gadget.exported = True
    WORLD.root.object_manager_emit_added(gadget.path)


def unexport_device(gadget):
    if not gadget.exported:
        return
    for path in (gadget.tx_path, gadget.rx_path, gadget.service_path, gadget.path):
        if path in mockobject.objects:
            ifaces = list(mockobject.objects[path].props.keys())
            WORLD.root.RemoveObject(path)
            WORLD.root.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                                  [dbus.ObjectPath(path), str_array(ifaces)])
    release_write(gadget)
    release_notify(gadget, announce=False)
    gadget.exported = False
    gadget.gatt_exported = False
    gadget.connected = False
    gadget.notify_senders.clear()


def report(gadget, props):
    '''One advertising report: a new device, or changed properties of a known one.'''
    if not gadget.exported:
        export_device(gadget, with_rssi=True)
        if gadget.opts['name_later'] and gadget.opts['name']:
            GLib.timeout_add(50, lambda: report(gadget, {'Name': dbus.String(gadget.opts['name'])}))
        return False
    changed = {'RSSI': dbus.Int16(gadget.opts['rssi'])}
    dev = mockobject.objects[gadget.path]
    if 'UUIDs' not in props and gadget.opts['uuids'] and not dev.props[DEVICE_IFACE]['UUIDs']:
        changed['UUIDs'] = str_array(gadget.opts['uuids'])
    if 'Name' not in dev.props[DEVICE_IFACE] and gadget.opts['name'] and not gadget.opts['name_later']:
        changed['Name'] = dbus.String(gadget.opts['name'])
    changed.update(props)
    if 'Name' in changed:
        changed['Alias'] = changed['Name']
    set_props(gadget.path, DEVICE_IFACE, changed)
    return False


def discovering(adapter_path):
    return bool(WORLD.discovery.get(adapter_path))


def start_reports(adapter_path):
    for gadget in WORLD.gadgets.values():
        if gadget.adapter_path == adapter_path and gadget.opts['advertising'] and not gadget.connected:
            GLib.timeout_add(30, lambda g=gadget: report(g, {}) and False)
            steps = list(gadget.opts['rssi_steps'])
            if steps:
                def step(g=gadget, left=steps):
                    if not left or not discovering(g.adapter_path) or not g.exported:
                        g.step_source = None
                        return False
                    g.opts['rssi'] = left.pop(0)
                    report(g, {})
                    return True
                gadget.step_source = GLib.timeout_add(100, step)


def stop_reports(adapter_path):
    for gadget in WORLD.gadgets.values():
        if gadget.adapter_path != adapter_path or not gadget.exported:
            continue
        dev = mockobject.objects[gadget.path]
        if 'RSSI' in dev.props[DEVICE_IFACE]:
            set_props(gadget.path, DEVICE_IFACE, {}, ['RSSI'])


# --- adapter methods (per client, like bluetoothd) ---

def check_powered(adapter):
    if not adapter.props[ADAPTER_IFACE]['Powered']:
        raise error('org.bluez.Error.NotReady', 'Resource Not Ready')


@dbus.service.method(ADAPTER_IFACE, in_signature='a{sv}', out_signature='', sender_keyword='sender')
def SetDiscoveryFilter(adapter, discovery_filter, sender=None):
    record('SetDiscoveryFilter', {str(k): plain(v) for k, v in discovery_filter.items()})
    check_powered(adapter)
    allowed = {'UUIDs': 'as', 'RSSI': 'n', 'Pathloss': 'q', 'Transport': 's',
               'DuplicateData': 'b', 'Discoverable': 'b', 'Pattern': 's'}
    for key, value in discovery_filter.items():
        if key not in allowed:
            raise error('org.bluez.Error.InvalidArguments', 'Invalid Arguments')
    WORLD.filters[(adapter.path, sender)] = dict(discovery_filter)


@dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='', sender_keyword='sender')
def StartDiscovery(adapter, sender=None):
    record('StartDiscovery')
    check_powered(adapter)
    senders = WORLD.discovery.setdefault(adapter.path, set())
    if sender in senders:
        raise error('org.bluez.Error.InProgress', 'Operation already in progress')
    first = not senders
    senders.add(sender)
    if first:
        set_props(adapter.path, ADAPTER_IFACE, {'Discovering': dbus.Boolean(True)})
        start_reports(adapter.path)


@dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='', sender_keyword='sender')
def StopDiscovery(adapter, sender=None):
    record('StopDiscovery')
    check_powered(adapter)
    senders = WORLD.discovery.get(adapter.path, set())
    if sender not in senders:
        raise error('org.bluez.Error.Failed', 'No discovery started')
    end_discovery(adapter.path, sender)


def end_discovery(adapter_path, sender):
    senders = WORLD.discovery.get(adapter_path, set())
    senders.discard(sender)
    WORLD.filters.pop((adapter_path, sender), None)
    if not senders and adapter_path in mockobject.objects:
        set_props(adapter_path, ADAPTER_IFACE, {'Discovering': dbus.Boolean(False)})
        stop_reports(adapter_path)


# --- agents ---

@dbus.service.method(AGENT_MANAGER_IFACE, in_signature='os', out_signature='', sender_keyword='sender')
def RegisterAgent(_manager, path, capability, sender=None):
    record('RegisterAgent', str(path), str(capability))
    if capability not in ('', 'DisplayOnly', 'DisplayYesNo', 'KeyboardOnly', 'NoInputNoOutput',
                          'KeyboardDisplay'):
        raise error('org.bluez.Error.InvalidArguments', 'Invalid Arguments')
    if sender in WORLD.agents:
        raise error('org.bluez.Error.AlreadyExists', 'Already Exists')
    WORLD.agents[sender] = str(path)


@dbus.service.method(AGENT_MANAGER_IFACE, in_signature='o', out_signature='', sender_keyword='sender')
def RequestDefaultAgent(_manager, path, sender=None):
    record('RequestDefaultAgent', str(path))
    if WORLD.agents.get(sender) != str(path):
        raise error('org.bluez.Error.DoesNotExist', 'Does Not Exist')
    WORLD.default_agent = (sender, str(path))


@dbus.service.method(AGENT_MANAGER_IFACE, in_signature='o', out_signature='', sender_keyword='sender')
def UnregisterAgent(_manager, path, sender=None):
    record('UnregisterAgent', str(path))
    if WORLD.agents.get(sender) != str(path):
        raise error('org.bluez.Error.DoesNotExist', 'Does Not Exist')
    forget_agent(sender)


def forget_agent(sender):
    WORLD.agents.pop(sender, None)
    if WORLD.default_agent and WORLD.default_agent[0] == sender:
        WORLD.default_agent = None


def on_name_owner_changed(name, _old, new):
    '''A client left the bus: bluetoothd drops its agent, discovery and notify sessions.'''
    if new or not name.startswith(':'):
        return
    forget_agent(name)
    for adapter_path, senders in list(WORLD.discovery.items()):
        if name in senders:
            end_discovery(adapter_path, name)
    for gadget in WORLD.gadgets.values():
        if name in gadget.notify_senders:
            gadget.notify_senders.discard(name)
            if not gadget.notify_senders and gadget.gatt_exported:
                set_props(gadget.notify_path(), CHAR_IFACE, {'Notifying': dbus.Boolean(False)})


# --- device methods ---

def link_up(gadget):
    if gadget.connected:
        return
    gadget.connected = True
    if gadget.opts['connected_unsignalled']:
        # As a restarted bluetoothd 5.66 does when it takes over a link the kernel kept.
        mockobject.objects[gadget.path].props[DEVICE_IFACE]['Connected'] = dbus.Boolean(True)
        return
    set_props(gadget.path, DEVICE_IFACE, {'Connected': dbus.Boolean(True)})


def resolve_services(gadget):
    '''GATT objects (kept across links, as with Cache=always), MTU, then ServicesResolved.'''
    if not gadget.connected:
        return False
    kept = gadget.gatt_exported
    if gadget.opts['uart'] and not gadget.gatt_exported:
        export_gatt(gadget)
    if gadget.gatt_exported:
        for path in (gadget.rx_path, gadget.tx_path):
            if path not in mockobject.objects:
                continue
            mtu = dbus.UInt16(gadget.opts['mtu'])
            if kept:
                # As bluetoothd 5.66 does on a reconnection with the services it kept: the MTU
                # property reads as the new link's, but no PropertiesChanged says so.
                mockobject.objects[path].props[CHAR_IFACE]['MTU'] = mtu
            else:
                set_props(path, CHAR_IFACE, {'MTU': mtu})
        notifying = bool(gadget.notify_senders)
        set_props(gadget.notify_path(), CHAR_IFACE, {'Notifying': dbus.Boolean(notifying)})
    uuids = [UART_SERVICE] if gadget.opts['uart'] else []
    set_props(gadget.path, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True),
                                          'UUIDs': str_array(uuids)})
    return False


def export_gatt(gadget):
    WORLD.root.AddObject(gadget.service_path, SERVICE_IFACE, {
        'UUID': dbus.String(UART_SERVICE), 'Primary': dbus.Boolean(True),
        'Device': dbus.ObjectPath(gadget.path), 'Includes': dbus.Array([], signature='o'),
    }, [])
    WORLD.root.object_manager_emit_added(gadget.service_path)
    if gadget.opts['eatt'] is not None:
        # The Generic Attribute service with Server Supported Features: bit 0 offers Enhanced
        # ATT, with which a bluetoothd with several channels spreads the link over bearers.
        gatt_path = gadget.path + '/service0001'
        features_path = gatt_path + '/char0002'
        WORLD.root.AddObject(gatt_path, SERVICE_IFACE, {
            'UUID': dbus.String(GATT_SERVICE), 'Primary': dbus.Boolean(True),
            'Device': dbus.ObjectPath(gadget.path), 'Includes': dbus.Array([], signature='o'),
        }, [])
        WORLD.root.object_manager_emit_added(gatt_path)
        WORLD.root.AddObject(features_path, CHAR_IFACE, {
            'UUID': dbus.String(SERVER_FEATURES), 'Service': dbus.ObjectPath(gatt_path),
            'Value': dbus.Array([dbus.Byte(1 if gadget.opts['eatt'] else 0)], signature='y'),
            'Flags': str_array(['read']), 'MTU': dbus.UInt16(23),
        }, [])
        set_method(mockobject.objects[features_path], CHAR_IFACE, ReadValue)
        WORLD.root.object_manager_emit_added(features_path)
    chars = [(gadget.rx_path, UART_RX, gadget.opts['flags'])]
    if gadget.opts['tx_char']:
        chars.append((gadget.tx_path, UART_TX, ['notify']))
    for path, uuid, flags in chars:
        WORLD.root.AddObject(path, CHAR_IFACE, {
            'UUID': dbus.String(uuid), 'Service': dbus.ObjectPath(gadget.service_path),
            'Value': dbus.Array([], signature='y'), 'Notifying': dbus.Boolean(False),
            'Flags': str_array(flags), 'MTU': dbus.UInt16(23),
        }, [])
        obj = mockobject.objects[path]
        if 'notify' in flags:
            obj.props[CHAR_IFACE]['NotifyAcquired'] = dbus.Boolean(False)
        for fn in (WriteValue, ReadValue, StartNotify, StopNotify, AcquireWrite, AcquireNotify):
            set_method(obj, CHAR_IFACE, fn)
        WORLD.root.object_manager_emit_added(path)
    gadget.gatt_exported = True


def drop_link(gadget):
    if not gadget.connected:
        return
    release_write(gadget)  # the client's end sees the socket hang up
    release_notify(gadget)
    gadget.connected = False
    gadget.pairing = False
    gadget.secured = False
    set_props(gadget.path, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(False),
                                          'Connected': dbus.Boolean(False)})
    for path in (gadget.rx_path, gadget.tx_path):
        if path in mockobject.objects:  # no link: the default ATT MTU
            set_props(path, CHAR_IFACE, {'MTU': dbus.UInt16(23)})


@dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='', async_callbacks=('ok', 'fail'))
def Connect(device, ok=None, fail=None):
    gadget = gadget_at(device.path)
    record('Connect', device.path)
    if gadget.opts['connect_error']:
        name, _, message = gadget.opts['connect_error'].partition(':')
        fail(error(name, message))
        return
    if gadget.opts['connect_hold']:
        gadget.held_connect = fail  # answered only by Disconnect
        return
    if gadget.connected:
        ok()
        return
    link_up(gadget)
    if gadget.bonded:
        gadget.secured = True  # encrypted with the keys both sides keep

    def resolve():
        ok()
        if gadget.opts['resolve']:
            GLib.timeout_add(20, lambda: resolve_services(gadget))

    if gadget.opts['security'] == 'request' and not gadget.secured:
        # The gadget asks to pair; nobody called Pair(), so bluetoothd asks the default agent.
        start_pairing(gadget, None, lambda failure=None: resolve())
        return
    resolve()


@dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='')
def Disconnect(device):
    gadget = gadget_at(device.path)
    record('Disconnect', device.path)
    # As bluetoothd: Disconnect also ends a connection attempt and a pairing under way.
    held = gadget.held_connect
    gadget.held_connect = None
    if held:
        held(error('org.bluez.Error.Failed', 'Cancelled'))
    cancel_held_pair(gadget)
    if not gadget.connected:
        if held:
            return
        raise error('org.bluez.Error.NotConnected', 'Not Connected')
    drop_link(gadget)


def cancel_held_pair(gadget):
    finish = gadget.held_pair
    gadget.held_pair = None
    if finish:
        finish('org.bluez.Error.AuthenticationCanceled')


@dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='')
def CancelPairing(device):
    gadget = gadget_at(device.path)
    record('CancelPairing', device.path)
    if gadget.held_pair is None and not gadget.pairing:
        raise error('org.bluez.Error.DoesNotExist', 'Does Not Exist')
    cancel_held_pair(gadget)


def ask_agent(owner, path, method, signature, args, on_reply, on_error, timeout=None):
    record('AgentRequest', method, owner)
    kwargs = {} if timeout is None else {'timeout': timeout}
    WORLD.conn.call_async(owner, path, AGENT_IFACE, method, signature, args, on_reply, on_error,
                          **kwargs)


def agent_for(sender):
    if sender in WORLD.agents:
        return sender, WORLD.agents[sender]
    return WORLD.default_agent


@dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='', sender_keyword='sender',
                     async_callbacks=('ok', 'fail'))
def Pair(device, sender=None, ok=None, fail=None):
    gadget = gadget_at(device.path)
    record('Pair', device.path)
    if gadget.bonded:
        fail(error('org.bluez.Error.AlreadyExists', 'Already Exists'))
        return
    if gadget.pairing:
        fail(error('org.bluez.Error.InProgress', 'In Progress'))
        return
    mode = gadget.opts['pairing']
    if mode.startswith('error:'):
        name, _, message = mode[len('error:'):].partition(':')
        fail(error(name, message))
        return
    link_up(gadget)

    def done(failure=None):
        if failure:
            fail(error(failure, 'Authentication Failed'))
            return
        resolve_services(gadget)
        ok()

    start_pairing(gadget, agent_for(sender), done)


def start_pairing(gadget, agent, done):
    """One pairing of the gadget's link: asks agent (None: the default agent, as for a pairing
    that no Pair() started) by the gadget's pairing mode, then calls done(failure name or None)."""
    if agent is None:
        agent = WORLD.default_agent
    gadget.pairing = True

    def finish(failure=None):
        if not gadget.pairing:
            return  # ended already (cancelled)
        if gadget.opts['pair_hold'] and not failure and gadget.held_pair is None:
            # The ceremony is over; the gadget keeps the pairing pending until it is cancelled.
            gadget.held_pair = finish
            return
        gadget.held_pair = None
        gadget.pairing = False
        if not failure:
            gadget.paired = True
            gadget.bonded = True
            gadget.secured = True
            set_props(gadget.path, DEVICE_IFACE, {'Paired': dbus.Boolean(True),
                                                  'Bonded': dbus.Boolean(True)})
        done(failure)

    mode = gadget.opts['pairing']
    passkey = dbus.UInt32(gadget.opts['passkey'])
    dev = dbus.ObjectPath(gadget.path)
    requests = {
        'passkey': ('RequestPasskey', 'o', (dev,)),
        'confirm': ('RequestConfirmation', 'ou', (dev, passkey)),
        'authorize': ('RequestAuthorization', 'o', (dev,)),
    }
    if mode == 'justworks':
        GLib.timeout_add(20, lambda: finish() and False)
        return
    if agent is None:
        # Without an agent bluetoothd pairs as NoInputNoOutput: a gadget that wants a passkey
        # or a comparison refuses that.
        GLib.timeout_add(20, lambda: finish('org.bluez.Error.AuthenticationFailed') and False)
        return
    owner, path = agent
    if mode == 'display':
        ask_agent(owner, path, 'DisplayPasskey', 'ouq', (dev, passkey, dbus.UInt16(0)),
                  lambda *_: None, lambda _e: None)
        GLib.timeout_add(50, lambda: finish() and False)
        return
    method, signature, args = requests[mode]

    def answered(*result):
        record('AgentReply', method, *[int(r) for r in result])
        if mode == 'passkey' and (not result or int(result[0]) != gadget.opts['passkey']):
            finish('org.bluez.Error.AuthenticationFailed')
        else:
            finish()

    def refused(failure):
        record('AgentReply', method, failure.get_dbus_name())
        if failure.get_dbus_name() == 'org.freedesktop.DBus.Error.NoReply':
            # bluetoothd gives up on the answer: it cancels the request and the pairing.
            WORLD.conn.call_async(owner, path, AGENT_IFACE, 'Cancel', '', (),
                                  lambda *_: None, lambda _e: None)
            finish('org.bluez.Error.AuthenticationCanceled')
            return
        finish('org.bluez.Error.AuthenticationFailed')

    ask_agent(owner, path, method, signature, args, answered, refused,
              timeout=float(gadget.opts['agent_timeout']))


# --- characteristic methods ---

def check_secured(gadget):
    '''A gadget that wants security answers ATT "insufficient authentication" on an unsecured
    link; bluetoothd reports that as NotPermitted "Not paired".'''
    if gadget.opts['security'] == 'request' and not gadget.secured:
        raise error('org.bluez.Error.NotPermitted', 'Not paired')


@dbus.service.method(CHAR_IFACE, in_signature='aya{sv}', out_signature='', byte_arrays=True)
def WriteValue(char, value, options):
    gadget = gadget_at(char.path)
    flags = mockobject.objects[char.path].props[CHAR_IFACE]['Flags']
    write_type = str(options.get('type', 'request' if 'write' in flags else 'command'))
    if not gadget.connected:
        raise error('org.bluez.Error.Failed', 'Not connected')
    check_secured(gadget)
    if gadget.write_socket is not None:
        raise error('org.bluez.Error.NotPermitted', 'Write acquired')
    if write_type == 'command':
        if 'write-without-response' not in flags:
            raise error('org.bluez.Error.NotSupported', 'Operation is not supported')
        if len(value) > gadget.opts['mtu'] - 3:
            raise error('org.bluez.Error.Failed', 'Failed to initiate write')
    elif write_type == 'request':
        if 'write' not in flags:
            raise error('org.bluez.Error.NotSupported', 'Operation is not supported')
    else:
        raise error('org.bluez.Error.InvalidArguments', 'Invalid arguments')
    if gadget.opts['write_error']:
        name, _, message = gadget.opts['write_error'].partition(':')
        raise error(name, message)
    gadget.writes.append((bytes(value), write_type))
    echo(gadget, value)


def echo(gadget, value):
    if gadget.opts['echo']:
        notify(gadget, value)


def notifying(gadget):
    return gadget.connected and (gadget.notify_senders or gadget.notify_socket is not None)


def notify(gadget, value):
    '''One notification of the gadget: a datagram on the acquired socket, else a Value signal
    for the StartNotify sessions.'''
    if gadget.notify_socket is not None:
        send_notification(gadget, bytes(value))
    # bluetoothd writes the value once per session, and each write is a signal to everybody.
    for _ in gadget.notify_senders:
        emit_changed(gadget.notify_path(), CHAR_IFACE, {'Value': dbus.ByteArray(value)})


def send_notification(gadget, value):
    sock = gadget.notify_socket
    deadline = time.monotonic() + 5.0
    while True:
        try:
            sock.send(value)
            return
        except BlockingIOError:
            left = deadline - time.monotonic()
            if left <= 0:
                gadget.notify_dropped += 1
                return
            select.select([], [sock], [], left)
        except OSError:
            return  # the client's end is gone; its hang-up releases the socket


@dbus.service.method(CHAR_IFACE, in_signature='a{sv}', out_signature='hq')
def AcquireWrite(char, _options):
    '''A socket for writes without response: each datagram is one write.'''
    gadget = gadget_at(char.path)
    record('AcquireWrite', char.path)
    flags = mockobject.objects[char.path].props[CHAR_IFACE]['Flags']
    if 'write-without-response' not in flags:
        raise error('org.bluez.Error.NotSupported', 'Operation is not supported')
    if not gadget.connected:
        raise error('org.bluez.Error.Failed', 'Not connected')
    if gadget.write_socket is not None:
        raise error('org.bluez.Error.NotPermitted', 'Write acquired')
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    ours.setblocking(False)
    gadget.write_socket = ours
    gadget.write_watch = GLib.io_add_watch(ours.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                                           lambda *_: read_writes(gadget))
    handed = dbus.types.UnixFd(theirs)
    theirs.close()
    return handed, dbus.UInt16(gadget.opts['mtu'])


@dbus.service.method(CHAR_IFACE, in_signature='a{sv}', out_signature='hq', sender_keyword='sender')
def AcquireNotify(char, _options, sender=None):
    '''A socket for notifications: each one is a datagram on it, and no Value signal.'''
    gadget = gadget_at(char.path)
    record('AcquireNotify', char.path)
    flags = mockobject.objects[char.path].props[CHAR_IFACE]['Flags']
    if gadget.notify_socket is not None:
        raise error('org.bluez.Error.NotPermitted', 'Notify already acquired')
    if gadget.notify_senders:
        raise error('org.bluez.Error.InProgress', 'In Progress')
    if 'notify' not in flags or char.path != gadget.notify_path():
        raise error('org.bluez.Error.NotSupported', 'Operation is not supported')
    if not gadget.connected:
        raise error('org.bluez.Error.Failed', 'Not connected')
    if gadget.opts['acquire_notify'].startswith('error:'):
        name, _, message = gadget.opts['acquire_notify'][len('error:'):].partition(':')
        raise error(name, message)
    if gadget.opts['notify_error']:  # the subscription itself fails (CCC write refused)
        name, _, message = gadget.opts['notify_error'].partition(':')
        raise error(name, message)
    check_secured(gadget)
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    ours.setblocking(False)
    gadget.notify_socket = ours
    gadget.notify_owner = sender
    # Only the hang-up matters: the client sends nothing on this socket.
    gadget.notify_watch = GLib.io_add_watch(ours.fileno(), GLib.IO_HUP | GLib.IO_ERR,
                                            lambda *_: release_notify(gadget) and False)
    set_props(char.path, CHAR_IFACE, {'NotifyAcquired': dbus.Boolean(True),
                                      'Notifying': dbus.Boolean(True)})
    handed = dbus.types.UnixFd(theirs)
    theirs.close()
    return handed, dbus.UInt16(gadget.opts['mtu'])


def release_notify(gadget, announce=True):
    '''The acquisition ends: the client closed its end, or the link went (its end hangs up).'''
    if gadget.notify_socket is None:
        return
    if gadget.notify_watch is not None:
        GLib.source_remove(gadget.notify_watch)
        gadget.notify_watch = None
    gadget.notify_socket.close()
    gadget.notify_socket = None
    record('ReleaseNotify', gadget.notify_path())
    path = gadget.notify_path()
    if announce and path in mockobject.objects:
        set_props(path, CHAR_IFACE, {'NotifyAcquired': dbus.Boolean(False),
                                     'Notifying': dbus.Boolean(bool(gadget.notify_senders))})


def read_writes(gadget):
    sock = gadget.write_socket
    if sock is None:
        return False
    limit = gadget.opts['mtu'] - 3
    while True:
        try:
            value = sock.recv(65536)
        except BlockingIOError:
            return True
        except OSError:
            value = b''
        if not value:  # the client closed its end: the acquisition ends
            release_write(gadget)
            return False
        if len(value) > limit:
            continue  # bluetoothd drops what cannot be one write command
        gadget.writes.append((value, 'command'))
        echo(gadget, value)


def release_write(gadget):
    if gadget.write_socket is None:
        return
    if gadget.write_watch is not None:
        GLib.source_remove(gadget.write_watch)
        gadget.write_watch = None
    gadget.write_socket.close()
    gadget.write_socket = None


@dbus.service.method(CHAR_IFACE, in_signature='a{sv}', out_signature='ay')
def ReadValue(char, _options):
    record('ReadValue', char.path)
    return mockobject.objects[char.path].props[CHAR_IFACE]['Value']


@dbus.service.method(CHAR_IFACE, in_signature='', out_signature='', sender_keyword='sender')
def StartNotify(char, sender=None):
    gadget = gadget_at(char.path)
    record('StartNotify', char.path)
    flags = mockobject.objects[char.path].props[CHAR_IFACE]['Flags']
    if 'notify' not in flags and 'indicate' not in flags:
        raise error('org.bluez.Error.NotSupported', 'Operation is not supported')
    if gadget.opts['notify_error']:
        name, _, message = gadget.opts['notify_error'].partition(':')
        raise error(name, message)
    if char.path != gadget.notify_path():
        raise error('org.bluez.Error.NotSupported', 'Operation is not supported')
    if gadget.notify_socket is not None:
        raise error('org.bluez.Error.NotPermitted', 'Notify acquired')
    if gadget.connected:
        check_secured(gadget)
    gadget.notify_senders.add(sender)
    if gadget.connected:
        set_props(char.path, CHAR_IFACE, {'Notifying': dbus.Boolean(True)})


@dbus.service.method(CHAR_IFACE, in_signature='', out_signature='', sender_keyword='sender')
def StopNotify(char, sender=None):
    gadget = gadget_at(char.path)
    record('StopNotify', char.path)
    if sender not in gadget.notify_senders:
        raise error('org.bluez.Error.Failed', 'No notify session started')
    gadget.notify_senders.discard(sender)
    if not gadget.notify_senders:
        set_props(char.path, CHAR_IFACE, {'Notifying': dbus.Boolean(False)})


# --- control ---

def gadget_named(address):
    try:
        return WORLD.gadgets[str(address).upper()]
    except KeyError as e:
        raise error(MOCK_IFACE + '.NoSuchDevice', str(address)) from e


def plain(value):
    '''dbus-python values (from a{sv} options) as plain Python values.'''
    if isinstance(value, (dbus.Boolean,)):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    return value


def add_gadget(address, options):
    gadget = Gadget(address, options)
    if gadget.address in WORLD.gadgets:
        unexport_device(WORLD.gadgets[gadget.address])
    WORLD.gadgets[gadget.address] = gadget
    if gadget.paired or gadget.opts['known']:
        export_device(gadget, with_rssi=False)  # known from storage or an earlier scan
    elif discovering(gadget.adapter_path) and gadget.opts['advertising']:
        report(gadget, {})
    return gadget


@dbus.service.method(MOCK_IFACE, in_signature='sa{sv}', out_signature='s')
def AddGadget(_self, address, options):
    return add_gadget(address, {str(k): plain(v) for k, v in options.items()}).path


@dbus.service.method(MOCK_IFACE, in_signature='sa{sv}', out_signature='')
def SetGadget(_self, address, options):
    gadget = gadget_named(address)
    gadget.opts.update({str(k): plain(v) for k, v in options.items()})


@dbus.service.method(MOCK_IFACE, in_signature='sa{sv}', out_signature='')
def Advertise(_self, address, props):
    '''One more advertising report of the gadget (only heard while discovery runs).'''
    gadget = gadget_named(address)
    if not discovering(gadget.adapter_path):
        return
    if 'RSSI' in props:
        gadget.opts['rssi'] = int(props['RSSI'])
    typed = {}
    for key, value in props.items():
        if key == 'RSSI':
            typed[key] = dbus.Int16(value)
        elif key == 'UUIDs':
            typed[key] = str_array(value)
        else:
            typed[str(key)] = dbus.String(value)
    report(gadget, typed)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def DropLink(_self, address):
    '''The gadget went out of range: the link is lost without anybody asking.'''
    drop_link(gadget_named(address))


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def HangUpNotify(_self, address):
    '''bluetoothd ends the acquired notification socket while the link stays up (as when the
    gadget's database changes).'''
    release_notify(gadget_named(address))


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def RemoveGadgetDevice(_self, address):
    unexport_device(gadget_named(address))


@dbus.service.method(MOCK_IFACE, in_signature='say', out_signature='b', byte_arrays=True)
def Notify(_self, address, value):
    gadget = gadget_named(address)
    if not notifying(gadget):
        return False
    notify(gadget, value)
    return True


@dbus.service.method(MOCK_IFACE, in_signature='sayq', out_signature='u', byte_arrays=True)
def NotifyBurst(_self, address, data, chunk):
    """The gadget sends data as fast as it can, in notifications of chunk bytes."""
    gadget = gadget_named(address)
    if not notifying(gadget):
        return dbus.UInt32(0)
    count = 0
    for offset in range(0, len(data), chunk):
        notify(gadget, data[offset:offset + chunk])
        count += 1
    return dbus.UInt32(count)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='a(ays)')
def GetWrites(_self, address):
    return dbus.Array([(dbus.ByteArray(data), kind) for data, kind in gadget_named(address).writes],
                      signature='(ays)')


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def ClearWrites(_self, address):
    gadget_named(address).writes.clear()


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='a{sv}')
def GadgetState(_self, address):
    gadget = gadget_named(address)
    return dbus.Dictionary({
        'paired': dbus.Boolean(gadget.paired, variant_level=1),
        'bonded': dbus.Boolean(gadget.bonded, variant_level=1),
        'pairing': dbus.Boolean(gadget.pairing, variant_level=1),
        'pair_held': dbus.Boolean(gadget.held_pair is not None, variant_level=1),
        'trusted': dbus.Boolean(bool(mockobject.objects[gadget.path].props[DEVICE_IFACE]['Trusted'])
                                if gadget.exported else gadget.trusted, variant_level=1),
        'connected': dbus.Boolean(gadget.connected, variant_level=1),
        'notify_sessions': dbus.Int32(len(gadget.notify_senders), variant_level=1),
        'notify_acquired': dbus.Boolean(gadget.notify_socket is not None, variant_level=1),
        'notify_dropped': dbus.Int32(gadget.notify_dropped, variant_level=1),
        'writes': dbus.Int32(len(gadget.writes), variant_level=1),
        'exported': dbus.Boolean(gadget.exported, variant_level=1),
    }, signature='sv')


@dbus.service.method(MOCK_IFACE, in_signature='sb', out_signature='')
def SetAdapterPowered(_self, name, powered):
    set_props('/org/bluez/' + name, ADAPTER_IFACE, {'Powered': dbus.Boolean(powered)})


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(ss)')
def Calls(_self):
    return dbus.Array(WORLD.calls, signature='(ss)')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ForgetCalls(_self):
    WORLD.calls.clear()


def other_agent_refuses(method, device):
    record('OtherAgent', method, str(device))
    raise error('org.bluez.Error.Rejected', 'Rejected by the other agent')


@dbus.service.method(AGENT_IFACE, in_signature='o', out_signature='u')
def RequestPasskey(_agent, device):
    other_agent_refuses('RequestPasskey', device)


@dbus.service.method(AGENT_IFACE, in_signature='ou', out_signature='')
def RequestConfirmation(_agent, device, _passkey):
    other_agent_refuses('RequestConfirmation', device)


@dbus.service.method(AGENT_IFACE, in_signature='o', out_signature='')
def RequestAuthorization(_agent, device):
    other_agent_refuses('RequestAuthorization', device)


@dbus.service.method(AGENT_IFACE, in_signature='ouq', out_signature='')
def DisplayPasskey(_agent, device, _passkey, _entered):
    record('OtherAgent', 'DisplayPasskey', str(device))


@dbus.service.method(AGENT_IFACE, in_signature='', out_signature='')
def Cancel(_agent):
    record('OtherAgent', 'Cancel')


class OtherAgent(dbus.service.Object):
    """The agent of another program (a desktop's): refuses every request, which is recorded.
    dbusmock looks methods up in an object's `methods`, for every object of the process."""

    def __init__(self, conn, path):
        super().__init__(conn, path)
        self.interface = AGENT_IFACE
        self.methods = {}
        for fn in (RequestPasskey, RequestConfirmation, RequestAuthorization, DisplayPasskey,
                   Cancel):
            set_method(self, AGENT_IFACE, fn)


OTHER = {}


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='s')
def StartOtherAgent(_self):
    '''Another client on the bus registers its agent and makes it the default one.'''
    if 'conn' not in OTHER:
        conn = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS'])
        OTHER['conn'] = conn
        OTHER['agent'] = OtherAgent(conn, '/other/agent')
    name = OTHER['conn'].get_unique_name()
    WORLD.agents[name] = '/other/agent'
    WORLD.default_agent = (name, '/other/agent')
    return name


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='ss')
def DefaultAgent(_self):
    return WORLD.default_agent or ('', '')


def add_adapter(name, powered):
    path = bluez5.AddAdapter(WORLD.root, name, 'quorvane-test')
    adapter = mockobject.objects[path]
    adapter.props[ADAPTER_IFACE]['Powered'] = dbus.Boolean(powered)
    for fn in (SetDiscoveryFilter, StartDiscovery, StopDiscovery):
        set_method(adapter, ADAPTER_IFACE, fn)


def load(mock, parameters):
    bluez5.load(mock, parameters)
    # dbusmock registers the root object only after the template has loaded.
    mockobject.objects[mock.path] = mock
    WORLD.root = mock
    WORLD.conn = mock.connection
    manager = mockobject.objects['/org/bluez']
    for fn in (RegisterAgent, RequestDefaultAgent, UnregisterAgent):
        set_method(manager, AGENT_MANAGER_IFACE, fn)
    for fn in (AddGadget, SetGadget, Advertise, DropLink, RemoveGadgetDevice, Notify, NotifyBurst,
               GetWrites,
               ClearWrites, GadgetState, SetAdapterPowered, Calls, ForgetCalls, StartOtherAgent,
               DefaultAgent):
        set_method(mock, MOCK_IFACE, fn)
    WORLD.conn.add_signal_receiver(on_name_owner_changed, 'NameOwnerChanged',
                                   'org.freedesktop.DBus', 'org.freedesktop.DBus',
                                   '/org/freedesktop/DBus')

    scenario = parameters or {}
    if isinstance(scenario, str):
        scenario = json.loads(scenario)
    for adapter in scenario.get('adapters', []):
        add_adapter(adapter['name'], adapter.get('powered', True))
    for options in scenario.get('gadgets', []):
        options = dict(options)
        add_gadget(options.pop('address'), options)
