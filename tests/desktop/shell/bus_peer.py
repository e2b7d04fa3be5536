"""An independent peer on the test's private session bus, written with python3-dbus.

Usage: bus_peer.py NAME MODE. It owns NAME, serves org.corvane.Test.Echo(s) -> s on /Test,
prints "ready" once it owns the name, and ends when its standard input closes.
MODE answer: every Echo is answered at once with its argument.
MODE noisy: the first Echo is held back; when the second arrives the peer sends the caller a
  method call (Ping), emits a signal, answers the first Echo (a reply with another serial) and
  only then answers the second.
MODE silent: Echo is never answered.
MODE big-endian: before each answer the caller gets a big-endian method call (Ping), sent
  through a second connection (GDBus, which can write either byte order) and routed by the
  daemon before the answer is sent.
Run it with /usr/bin/python3, which has python3-dbus.
"""

import os
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import Gio, GLib

IFACE = "org.corvane.Test"


class Peer(dbus.service.Object):
    def __init__(self, bus, mode):
        super().__init__(bus, "/Test")
        self.bus = bus
        self.mode = mode
        self.held = []
        self.gio = None

    def send_big_endian_ping(self, destination):
        if self.gio is None:
            self.gio = Gio.DBusConnection.new_for_address_sync(
                os.environ["DBUS_SESSION_BUS_ADDRESS"],
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        ping = Gio.DBusMessage.new_method_call(destination, "/Client", IFACE, "Ping")
        ping.set_body(GLib.Variant("(s)", ("big",)))
        ping.set_byte_order(Gio.DBusMessageByteOrder.BIG_ENDIAN)
        ping.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
        self.gio.send_message(ping, Gio.DBusSendMessageFlags.NONE)
        # Once the daemon has answered this, it has routed the ping too.
        self.gio.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetId", None, None, Gio.DBusCallFlags.NONE,
                           10000, None)

    @dbus.service.signal(IFACE, signature="s")
    def Noise(self, text):
        pass

    @dbus.service.method(IFACE, in_signature="s", out_signature="s",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def Echo(self, text, sender, reply, error):
        if self.mode == "answer":
            reply(text)
        elif self.mode == "big-endian":
            self.send_big_endian_ping(sender)
            reply(text)
        elif self.mode == "noisy":
            if not self.held:
                self.held.append((text, reply))
                return
            ping = dbus.lowlevel.MethodCallMessage(sender, "/Client", IFACE, "Ping")
            ping.set_no_reply(True)
            ping.append("ping", signature="s")
            self.bus.send_message(ping)
            self.Noise("noise")
            first_text, first_reply = self.held.pop()
            first_reply("first:" + first_text)
            reply(text)
        # silent: never answered


def main():
    name, mode = sys.argv[1], sys.argv[2]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    peer = Peer(bus, mode)
    bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                      lambda *args: loop.quit() or False)
    print("ready", flush=True)
    loop.run()
    del peer


main()
