#!/usr/bin/env python3
"""A stand-in for the desktop's notification server on the session bus.

It owns org.freedesktop.Notifications, answers GetCapabilities with the
capabilities given on the command line, records every Notify call as one
JSON line in RECORD, and offers org.orvesta.Test.Invoke(id, action) so that
a test can play the person clicking an action (it emits ActionInvoked).

    fake_notification_server.py RECORD [CAPABILITY ...]
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus, record, caps):
        super().__init__(bus, PATH)
        self.record = record
        self.caps = caps
        self.next_id = 1

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return self.caps

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        nid = int(replaces_id) or self.next_id
        if not replaces_id:
            self.next_id += 1
        with open(self.record, "a", encoding="utf-8") as out:
            out.write(json.dumps({"id": nid, "app": str(app_name), "replaces": int(replaces_id),
                                  "summary": str(summary), "body": str(body),
                                  "actions": [str(a) for a in actions]}, ensure_ascii=False) + "\n")
        return dbus.UInt32(nid)

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, 3)

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "orvesta-tests", "1", "1.2")

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, action):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.method("org.orvesta.Test", in_signature="us", out_signature="")
    def Invoke(self, nid, action):
        self.ActionInvoked(nid, action)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus, sys.argv[1], sys.argv[2:])
    name = dbus.service.BusName(IFACE, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, server


if __name__ == "__main__":
    main()
