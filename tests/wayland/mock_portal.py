#!/usr/bin/python3
"""A desktop portal for tests, on the session bus it is started on: the host Registry,
GlobalShortcuts and RemoteDesktop as xdg-desktop-portal documents them, plus a control
interface through which a test fires the shortcut, closes sessions and reads what arrived.

    mock_portal.py serve            owns org.freedesktop.portal.Desktop until killed
    mock_portal.py call METHOD ARG… calls the control interface, prints the answer as JSON
    mock_portal.py forge SIGNAL ARG… sends a portal's signal from a connection of its own,
                                    as any other client on the session bus could
"""
import json
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REMOTE = "org.freedesktop.portal.RemoteDesktop"
REGISTRY = "org.freedesktop.host.portal.Registry"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
CONTROL = "io.github.quillory.MockPortal"


def sender_path(kind, sender, token):
    return "%s/%s/%s/%s" % (PATH, kind, sender.lstrip(":").replace(".", "_"), token)


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    def __init__(self, portal, bus, path, kind):
        super().__init__(bus, path)
        self.portal, self.path, self.kind, self.open = portal, path, kind, True

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        self.portal.calls.append("Session.Close")
        self.open = False

    @dbus.service.signal(SESSION, signature="a{sv}")
    def Closed(self, details):
        pass


class RemoteDesktopCreate(dbus.service.Object):
    """RemoteDesktop's CreateSession: its name is GlobalShortcuts' too, and dbus-python finds
    a method by its name, so the two live in two classes and the interface picks one."""

    @dbus.service.method(REMOTE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.calls.append("RemoteDesktop.CreateSession")
        session = self.new_session(sender, options, "remote")
        return self.respond(sender, options["handle_token"], 0, self.session_answer(session))


class Portal(RemoteDesktopCreate):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.calls = []
        self.app_ids = []
        self.keysyms = []
        self.sessions = []
        self.bind_answer = "accept"  # accept, refuse, other-key, no-key
        self.start_answer = 0
        self.missing = set()
        self.hold = set()      # methods whose Response waits for Release
        self.pending = []      # (request path, send) of held Responses
        self.version_fail = 0  # version queries that fail as if the portal were still starting
        self.session_type = "path"
        self.bind_sessions = []

    def respond(self, sender, token, code, results, method=""):
        request = Request(self.bus, sender_path("request", sender, token))

        def send():
            request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        if method in self.hold:
            self.pending.append((request.__dbus_object_path__, send))
        else:
            GLib.timeout_add(20, send)
        return dbus.ObjectPath(request.__dbus_object_path__)

    def new_session(self, sender, options, kind):
        path = sender_path("session", sender, str(options.get("session_handle_token", "s%d" % len(self.sessions))))
        session = Session(self, self.bus, path, kind)
        self.sessions.append(session)
        return session

    def session_answer(self, session):
        handle = dbus.UInt32(7) if self.session_type == "int" else dbus.ObjectPath(session.path)
        return {"session_handle": handle}

    # --- properties ----------------------------------------------------------------
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if self.version_fail > 0:
            self.version_fail -= 1
            self.calls.append("Get failed")
            raise dbus.exceptions.DBusException("starting", name="org.freedesktop.DBus.Error.NoReply")
        if interface in self.missing or interface not in (SHORTCUTS, REMOTE) or name != "version":
            raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")
        return dbus.UInt32(1 if interface == SHORTCUTS else 2)

    # --- Registry ------------------------------------------------------------------
    @dbus.service.method(REGISTRY, in_signature="sa{sv}", out_signature="")
    def Register(self, app_id, options):
        self.calls.append("Register")
        self.app_ids.append(str(app_id))

    # --- GlobalShortcuts -----------------------------------------------------------
    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        if SHORTCUTS in self.missing:
            raise dbus.exceptions.DBusException("missing", name="org.freedesktop.DBus.Error.UnknownMethod")
        self.calls.append("GlobalShortcuts.CreateSession")
        session = self.new_session(sender, options, "shortcuts")
        return self.respond(sender, options["handle_token"], 0, self.session_answer(session), "CreateSession")

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent, options, sender=None):
        self.calls.append("BindShortcuts")
        self.bind_sessions.append(str(session))
        self.bound = [(str(i), {str(k): str(v) for k, v in p.items()}) for i, p in shortcuts]
        if self.bind_answer == "refuse":
            return self.respond(sender, options["handle_token"], 1, {}, "BindShortcuts")
        out = []
        for shortcut_id, props in self.bound:
            trigger = {"accept": props.get("preferred_trigger", ""), "other-key": "Ctrl+Alt+X", "no-key": ""}[self.bind_answer]
            out.append((shortcut_id, dbus.Dictionary({"description": props.get("description", ""),
                                                      "trigger_description": trigger}, signature="sv")))
        return self.respond(sender, options["handle_token"], 0, {"shortcuts": dbus.Array(out, signature="(sa{sv})")},
                            "BindShortcuts")

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session, shortcut_id, timestamp, options):
        pass

    # --- RemoteDesktop -------------------------------------------------------------
    @dbus.service.method(REMOTE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session, options, sender=None):
        self.calls.append("SelectDevices %d" % int(options.get("types", 0)))
        return self.respond(sender, options["handle_token"], 0, {})

    @dbus.service.method(REMOTE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        self.calls.append("Start")
        return self.respond(sender, options["handle_token"], self.start_answer, {"devices": dbus.UInt32(1)})

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeysym(self, session, options, keysym, state):
        if not any(s.path == session and s.open for s in self.sessions):
            raise dbus.exceptions.DBusException("no such session", name="org.freedesktop.DBus.Error.AccessDenied")
        self.keysyms.append([int(keysym), int(state)])

    # --- control -------------------------------------------------------------------
    def shortcut_session(self):
        live = [s for s in self.sessions if s.kind == "shortcuts" and s.open]
        return live[-1] if live else None

    @dbus.service.method(CONTROL, in_signature="s", out_signature="b")
    def Fire(self, signal):
        session = self.shortcut_session()
        if not session:
            return False
        emit = self.Activated if signal == "Activated" else self.Deactivated
        emit(dbus.ObjectPath(session.path), "dictate", dbus.UInt64(0), dbus.Dictionary({}, signature="sv"))
        return True

    @dbus.service.method(CONTROL, in_signature="", out_signature="b")
    def CloseSession(self):
        session = self.shortcut_session()
        if not session:
            return False
        session.open = False
        session.Closed(dbus.Dictionary({}, signature="sv"))
        return True

    @dbus.service.method(CONTROL, in_signature="ss", out_signature="")
    def Set(self, key, value):
        if key == "bind":
            self.bind_answer = value
        elif key == "start":
            self.start_answer = int(value)
        elif key == "missing":
            self.missing = set(value.split(",")) - {""}
        elif key == "hold":
            self.hold = set(value.split(",")) - {""}
        elif key == "version_fail":
            self.version_fail = int(value)
        elif key == "session_type":
            self.session_type = value

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def Release(self):
        """Sends the Responses held so far."""
        for _, send in self.pending:
            send()
        self.pending = []

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def State(self):
        shortcut_sessions = [s for s in self.sessions if s.kind == "shortcuts"]
        return json.dumps({"calls": self.calls, "app_ids": self.app_ids, "keysyms": self.keysyms,
                           "bound": getattr(self, "bound", []), "bind_sessions": self.bind_sessions,
                           "pending": [path for path, _ in self.pending],
                           "shortcut_sessions": [s.path for s in shortcut_sessions],
                           "open_shortcut_sessions": sum(1 for s in shortcut_sessions if s.open)})


def serve():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Portal(bus)
    name = dbus.service.BusName(BUS_NAME, bus)  # owned once every method is in place
    GLib.MainLoop().run()


def call(method, *args):
    bus = dbus.SessionBus()
    control = dbus.Interface(bus.get_object(BUS_NAME, PATH), CONTROL)
    answer = getattr(control, method)(*args)
    print(json.dumps(bool(answer) if isinstance(answer, dbus.Boolean) else answer))


def forge(signal, path, *args):
    """activated|deactivated SESSION, closed SESSION, response REQUEST CODE [SESSION]."""
    bus = dbus.SessionBus()
    if signal in ("activated", "deactivated"):
        message = dbus.lowlevel.SignalMessage(PATH, SHORTCUTS, signal.capitalize())
        message.append(dbus.ObjectPath(path), "dictate", dbus.UInt64(0), dbus.Dictionary({}, signature="sv"),
                       signature="osta{sv}")
    elif signal == "closed":
        message = dbus.lowlevel.SignalMessage(path, SESSION, "Closed")
        message.append(dbus.Dictionary({}, signature="sv"), signature="a{sv}")
    else:
        results = {"session_handle": dbus.ObjectPath(args[1])} if len(args) > 1 else {}
        message = dbus.lowlevel.SignalMessage(path, REQUEST, "Response")
        message.append(dbus.UInt32(int(args[0])), dbus.Dictionary(results, signature="sv"), signature="ua{sv}")
    bus.send_message(message)
    bus.flush()
    print(json.dumps(bus.get_unique_name()))


if __name__ == "__main__":
    if sys.argv[1:2] == ["serve"]:
        serve()
    elif sys.argv[1:2] == ["call"]:
        call(sys.argv[2], *sys.argv[3:])
    elif sys.argv[1:2] == ["forge"]:
        forge(*sys.argv[2:])
    else:
        sys.exit(__doc__)
