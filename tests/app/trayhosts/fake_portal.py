#!/usr/bin/python3
"""The settings portal's Settings interface on the session bus, answering one color-scheme.

Usage: fake_portal.py SCHEME    (0 no preference, 1 prefers dark, 2 prefers light)
"""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

INTERFACE = "org.freedesktop.portal.Settings"


class Settings(dbus.service.Object):
    def __init__(self, bus, scheme):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.scheme = dbus.UInt32(scheme)

    def _look_up(self, namespace, key):
        if namespace != "org.freedesktop.appearance" or key != "color-scheme":
            raise dbus.exceptions.DBusException("not found",
                                                name="org.freedesktop.portal.Error.NotFound")
        return self.scheme

    @dbus.service.method(INTERFACE, in_signature="ss", out_signature="v")
    def ReadOne(self, namespace, key):
        return self._look_up(namespace, key)

    @dbus.service.method(INTERFACE, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        # Version 1 of the interface wraps the value in one more variant.
        return dbus.UInt32(self._look_up(namespace, key), variant_level=2)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    settings = Settings(bus, int(sys.argv[1]))
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, settings


if __name__ == "__main__":
    main()
