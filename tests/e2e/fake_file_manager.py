#!/usr/bin/env python3
"""A file manager on the session bus that only writes down what it was asked to show.

Usage: fake_file_manager.py <journal file>. Each ShowItems call adds one JSON line.
"""
import json
import sys

from gi.repository import Gio, GLib

INTROSPECTION = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
    <method name="ShowFolders">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>
"""

journal_path = sys.argv[1]
node = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)


def on_call(connection, sender, path, interface, method, params, invocation):
    uris, _startup = params.unpack()
    with open(journal_path, "a", encoding="utf-8") as journal:
        journal.write(json.dumps({"method": method, "uris": uris}) + "\n")
    invocation.return_value(None)


def on_bus(connection, _name):
    connection.register_object("/org/freedesktop/FileManager1", node.interfaces[0], on_call, None, None)


def on_name(_connection, _name):
    print("file manager ready", flush=True)


def on_lost(_connection, _name):
    print("could not own org.freedesktop.FileManager1", file=sys.stderr, flush=True)
    sys.exit(1)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, on_lost)
GLib.MainLoop().run()
