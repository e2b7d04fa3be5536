"""Stands in for KWin's scripting service on a private session bus, for tests.

It owns org.kde.KWin and serves what the desktop program calls: loadScript(path, name) -> id
and unloadScript(name) -> bool on /Scripting (org.kde.kwin.Scripting), and run() on
/Scripting/Script<id> (org.kde.kwin.Script). loadScript accepts only the exact text of the probe
script or of the fullscreen script (anything else gets -1). Running the probe script calls
report(pid, class, caption) back on the bus name written in the script, before run is answered;
running the fullscreen script records its pid and value.

Usage: /usr/bin/python3 kwin_stand_in.py MODE PID CLASS CAPTION
MODE report: one report with PID, CLASS and CAPTION.
     none: no report at all.
     pid0: a report of 0 and two empty texts (no active window).
     float: the pid sent as a floating-point number.
     two: a report on another path, then two reports (PID, then PID + 1).
     other-sender: the report comes from a second connection that does not own org.kde.KWin.
     forged: the real report, then 70 forged ones from a second connection.
     mute: loadScript and unloadScript are never answered, and every caller gets a signal
           every 250 ms for as long as the stand-in runs.
It prints one line per event on standard output ("ready" once it owns the name; "load NAME
KIND mode=OCTAL path=PATH", "bad-script NAME", "unload NAME", "run ID KIND", "fullscreen pid=P
value=V", "report-answered PATH PID", "report-error ERROR-NAME") and ends when its standard
input closes. Run it with /usr/bin/python3, which has python3-dbus.
"""

import os
import re
import sys

import dbus
import dbus.bus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PROBE = re.compile(
    r'const w = workspace\.activeWindow;\n'
    r'callDBus\("([A-Za-z_][A-Za-z0-9_.]*)", "/Probe", "\1\.Probe", "report",\n'
    r' {9}w \? w\.pid : 0, w \? String\(w\.resourceClass\) : "", w \? String\(w\.caption\) : ""\);\n\Z')
FULLSCREEN = re.compile(
    r'for \(const w of workspace\.windowList\(\)\) \{\n'
    r' {4}if \(w\.pid === (-?[0-9]+) && w\.normalWindow\) w\.fullScreen = (true|false);\n'
    r'\}\n\Z')


def emit(line):
    print(line, flush=True)


class Script(dbus.service.Object):
    def __init__(self, stand_in, script_id, name, kind, detail):
        super().__init__(stand_in.bus, "/Scripting/Script%d" % script_id)
        self.stand_in = stand_in
        self.script_id = script_id
        self.name = name
        self.kind = kind
        self.detail = detail

    @dbus.service.method("org.kde.kwin.Script", in_signature="", out_signature="")
    def run(self):
        emit("run %d %s" % (self.script_id, self.kind))
        if self.kind == "fullscreen":
            emit("fullscreen pid=%s value=%s" % self.detail)
        else:
            self.stand_in.report(self.detail)


class StandIn(dbus.service.Object):
    def __init__(self, bus, mode, pid, wm_class, caption):
        super().__init__(bus, "/Scripting")
        self.bus = bus
        self.mode = mode
        self.pid = pid
        self.wm_class = wm_class
        self.caption = caption
        self.scripts = {}
        self.next_id = 0
        self.impostor = None
        self.callers = set()
        self.held = []
        if mode == "mute":
            GLib.timeout_add(250, self.signal_callers)

    def signal_callers(self):
        for caller in self.callers:
            signal = dbus.lowlevel.SignalMessage("/Scripting", "org.kde.kwin.Scripting", "Noise")
            signal.set_destination(caller)
            self.bus.send_message(signal)
        return True

    def held_back(self, sender, reply):
        """In mute mode keeps the call unanswered and remembers its caller."""
        if self.mode != "mute":
            return False
        self.callers.add(sender)
        self.held.append(reply)
        return True

    @dbus.service.method("org.kde.kwin.Scripting", in_signature="ss", out_signature="i",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def loadScript(self, path, name, sender, reply, error):
        if not self.held_back(sender, reply):
            reply(self.load(path, name))

    def load(self, path, name):
        try:
            mode = os.lstat(path).st_mode & 0o7777
            with open(path) as f:
                text = f.read()
        except OSError:
            emit("bad-script %s" % name)
            return -1
        probe = PROBE.match(text)
        fullscreen = FULLSCREEN.match(text)
        if probe:
            kind, detail = "probe", probe.group(1)
        elif fullscreen:
            kind, detail = "fullscreen", (fullscreen.group(1), fullscreen.group(2))
        else:
            emit("bad-script %s" % name)
            return -1
        script_id = self.next_id
        self.next_id += 1
        self.scripts[script_id] = Script(self, script_id, name, kind, detail)
        emit("load %s %s mode=%o path=%s" % (name, kind, mode, path))
        return script_id

    @dbus.service.method("org.kde.kwin.Scripting", in_signature="s", out_signature="b",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def unloadScript(self, name, sender, reply, error):
        if not self.held_back(sender, reply):
            reply(self.unload(name))

    def unload(self, name):
        emit("unload %s" % name)
        found = False
        for script_id, script in list(self.scripts.items()):
            if script.name == name:
                script.remove_from_connection()
                del self.scripts[script_id]
                found = True
        return found

    def send_report(self, connection, bus_name, path, signature, args):
        def answered(*_):
            emit("report-answered %s %s" % (path, args[0]))

        def failed(e):
            emit("report-error %s" % e.get_dbus_name())

        connection.call_async(bus_name, path, bus_name + ".Probe", "report", signature, args,
                              answered, failed, timeout=120.0)

    def report(self, bus_name):
        mode = self.mode
        if mode == "none":
            return
        if mode == "pid0":
            self.send_report(self.bus, bus_name, "/Probe", "iss", (0, "", ""))
        elif mode == "float":
            self.send_report(self.bus, bus_name, "/Probe", "dss",
                             (float(self.pid), self.wm_class, self.caption))
        elif mode == "two":
            self.send_report(self.bus, bus_name, "/Other", "iss", (33, "other", "Other"))
            self.send_report(self.bus, bus_name, "/Probe", "iss",
                             (self.pid, self.wm_class, self.caption))
            self.send_report(self.bus, bus_name, "/Probe", "iss",
                             (self.pid + 1, "second", "Second"))
        elif mode == "other-sender":
            if self.impostor is None:
                self.impostor = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
            self.send_report(self.impostor, bus_name, "/Probe", "iss",
                             (self.pid, self.wm_class, self.caption))
            # A round trip with the daemon on the same connection: once it returns, the daemon
            # has routed the report, so it reaches the program before the answer to run.
            self.impostor.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetId", "", ())
        elif mode == "forged":
            self.send_report(self.bus, bus_name, "/Probe", "iss",
                             (self.pid, self.wm_class, self.caption))
            # Routed before the forged ones: the program has the real report first.
            self.bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetId", "", ())
            if self.impostor is None:
                self.impostor = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
            for n in range(70):
                self.send_report(self.impostor, bus_name, "/Probe", "iss",
                                 (7000 + n, "forged", "Forged"))
            self.impostor.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetId", "", ())
        else:
            self.send_report(self.bus, bus_name, "/Probe", "iss",
                             (self.pid, self.wm_class, self.caption))


def main():
    mode, pid, wm_class, caption = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    stand_in = StandIn(bus, mode, pid, wm_class, caption)
    if bus.request_name("org.kde.KWin", dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != \
            dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        emit("org.kde.KWin is taken")
        return 1
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                      lambda *args: loop.quit() or False)
    emit("ready")
    loop.run()
    del stand_in
    return 0


sys.exit(main())
