#!/usr/bin/env python3
"""A desktop portal on the session bus whose file chooser answers without a user.

It also answers GIO's proxy questions (no proxy), which GTK_USE_PORTAL=1 sends here as well.

Usage: fake_portal.py <journal file> <answer file>. GTK's native file dialogs go through it when
the program runs with GTK_USE_PORTAL=1. Each OpenFile call adds one JSON line to the journal
(title, whether a folder was asked for, the starting folder, the filter names and their glob
patterns, whether the answer was listed); the answer file holds the path to answer with, or is
missing or empty for a cancelled dialog. As in a real chooser, a file that none of the offered
filters lists cannot be picked: the dialog is then cancelled.
"""
import fnmatch
import json
import os
import sys

from gi.repository import Gio, GLib

INTROSPECTION = """
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ProxyResolver">
    <method name="Lookup">
      <arg type="s" name="uri" direction="in"/>
      <arg type="as" name="proxies" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

journal_path, answer_path = sys.argv[1], sys.argv[2]
node = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)


def request_path(sender, token):
    return "/org/freedesktop/portal/desktop/request/{}/{}".format(
        sender.lstrip(":").replace(".", "_"), token)


def answer():
    try:
        with open(answer_path, encoding="utf-8") as f:
            return f.read().strip()
    except FileNotFoundError:
        return ""


def listed(chosen, filters):
    """Whether a chooser offering `filters` shows `chosen`: glob patterns match the whole name,
    letter case included; a filter by media type is taken to list it."""
    if not chosen or not filters:
        return True
    name = os.path.basename(chosen)
    for _name, patterns in filters:
        for kind, pattern in patterns:
            if kind != 0 or fnmatch.fnmatchcase(name, pattern):
                return True
    return False


def on_proxy_lookup(connection, sender, path, interface, method, params, invocation):
    # With the portal in use, GIO asks it for proxies too; everything here is direct.
    invocation.return_value(GLib.Variant("(as)", (["direct://"],)))


def on_call(connection, sender, path, interface, method, params, invocation):
    _parent, title, options = params.unpack()
    folder = options.get("current_folder")
    filters = options.get("filters", [])
    chosen = answer()
    entry = {
        "method": method,
        "title": title,
        "directory": bool(options.get("directory", False)),
        "multiple": bool(options.get("multiple", False)),
        "current_folder": bytes(folder).rstrip(b"\0").decode() if folder else None,
        "filters": [name for name, _patterns in filters],
        "patterns": [[p for kind, p in patterns if kind == 0] for _name, patterns in filters],
        "listed": listed(chosen, filters),
    }
    with open(journal_path, "a", encoding="utf-8") as journal:
        journal.write(json.dumps(entry) + "\n")
    handle = request_path(sender, options.get("handle_token", "t"))
    invocation.return_value(GLib.Variant("(o)", (handle,)))
    if not entry["listed"]:
        chosen = ""

    def respond():
        if chosen:
            results = {"uris": GLib.Variant("as", [Gio.File.new_for_path(chosen).get_uri()])}
            body = GLib.Variant("(ua{sv})", (0, results))
        else:
            body = GLib.Variant("(ua{sv})", (1, {}))
        # The dialog listens without a match rule: the answer must be addressed to it.
        connection.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response", body)
        return GLib.SOURCE_REMOVE

    GLib.timeout_add(100, respond)


def on_property(connection, sender, path, interface, name):
    # Folder choice needs version 3 or later.
    return GLib.Variant("u", 3 if interface.endswith("FileChooser") else 1)


def on_bus(connection, _name):
    chooser, proxies = node.interfaces
    connection.register_object("/org/freedesktop/portal/desktop", chooser, on_call, on_property, None)
    connection.register_object("/org/freedesktop/portal/desktop", proxies, on_proxy_lookup,
                               on_property, None)


def on_name(_connection, _name):
    print("portal ready", flush=True)


def on_lost(_connection, _name):
    print("could not own org.freedesktop.portal.Desktop", file=sys.stderr, flush=True)
    sys.exit(1)


if os.path.exists(journal_path):
    os.remove(journal_path)
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, on_lost)
GLib.MainLoop().run()
