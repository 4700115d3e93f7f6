#!/usr/bin/python3
"""A screen reader's view of a running program, read over the accessibility bus (AT-SPI).

The bus is the one the session bus in DBUS_SESSION_BUS_ADDRESS leads to. Every command prints
JSON on standard output; a program or object that cannot be found is an error on standard
error and status 1.

  atspi.py apps                      the names of the applications on the bus
  atspi.py tree APP                  the application's objects, nested
  atspi.py read APP NAME             the text of the object NAME, whole, by word and by line
  atspi.py focused APP               the objects whose state is FOCUSED
  atspi.py key KEYSYM...             presses and releases keys (X keysym names, "Tab")
  atspi.py watch APP EVENT...        one line per event as it comes, until standard input ends

Objects are named by their accessible name; "NAME@ROLE" picks one of that role ("Lyrics@document
frame"). Usable as a module too: app(), find(), node(), read().
"""

import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

STATES = {
    Atspi.StateType.FOCUSED: "focused",
    Atspi.StateType.FOCUSABLE: "focusable",
    Atspi.StateType.SHOWING: "showing",
    Atspi.StateType.ENABLED: "enabled",
    Atspi.StateType.READ_ONLY: "read-only",
    Atspi.StateType.SELECTED: "selected",
    Atspi.StateType.ACTIVE: "active",
}


def app(name, timeout=20.0):
    """The application named `name` on the desktop, waiting for it to appear."""
    deadline = time.monotonic() + timeout
    while True:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            child = desktop.get_child_at_index(i)
            try:
                if child is not None and child.get_name() == name:
                    return child
            except GLib.Error:
                pass  # an application that has just gone
        if time.monotonic() > deadline:
            raise LookupError("no application %r on the accessibility bus" % name)
        time.sleep(0.1)


def children(obj):
    for i in range(obj.get_child_count()):
        child = obj.get_child_at_index(i)
        if child is not None:
            yield child


def find(root, wanted):
    """The first object under `root` (depth first) named as `wanted` says: "NAME" or "NAME@ROLE"."""
    name, _, role = wanted.partition("@")
    stack = [root]
    while stack:
        obj = stack.pop(0)
        if obj.get_name() == name and (not role or obj.get_role_name() == role):
            return obj
        stack[0:0] = list(children(obj))
    raise LookupError("no object %r" % wanted)


def text_of(obj):
    if "Text" not in obj.get_interfaces():
        return None
    return Atspi.Text.get_text(obj, 0, Atspi.Text.get_character_count(obj))


def node(obj):
    """What a screen reader learns of one object."""
    states = obj.get_state_set()
    return {
        "role": obj.get_role_name(),
        "name": obj.get_name(),
        "description": obj.get_description(),
        "states": [n for s, n in STATES.items() if states.contains(s)],
        "interfaces": list(obj.get_interfaces()),
        "text": text_of(obj),
    }


def tree(obj):
    n = node(obj)
    n["children"] = [tree(c) for c in children(obj)]
    return n


def pieces(obj, boundary):
    """The text cut as a screen reader moving through it cuts it: from offset 0, each piece at
    the offset, then on from its end."""
    count = Atspi.Text.get_character_count(obj)
    out, offset = [], 0
    while offset < count:
        r = Atspi.Text.get_text_at_offset(obj, offset, boundary)
        if r.end_offset <= offset:
            raise RuntimeError("the text does not move on at offset %d" % offset)
        out.append(r.content)
        offset = r.end_offset
    return out


def read(obj):
    return {
        "text": text_of(obj),
        "words": pieces(obj, Atspi.TextBoundaryType.WORD_START),
        "lines": pieces(obj, Atspi.TextBoundaryType.LINE_START),
    }


def value(obj):
    """A control's value as a screen reader reads it: the number, its range and its text."""
    if "Value" not in obj.get_interfaces():
        raise LookupError("%r has no value" % obj.get_name())
    return {
        "role": obj.get_role_name(),
        "name": obj.get_name(),
        "value": Atspi.Value.get_current_value(obj),
        "minimum": Atspi.Value.get_minimum_value(obj),
        "maximum": Atspi.Value.get_maximum_value(obj),
        "text": text_of(obj),
    }


def focused(root):
    out, stack = [], [root]
    while stack:
        obj = stack.pop(0)
        if obj.get_state_set().contains(Atspi.StateType.FOCUSED):
            out.append({"role": obj.get_role_name(), "name": obj.get_name()})
        stack[0:0] = list(children(obj))
    return out


# X keysyms of the keys the tests press, without pulling in a toolkit for their names.
KEYSYMS = {"Tab": 0xFF09, "space": 0x20, "Return": 0xFF0D, "Down": 0xFF54, "Up": 0xFF52,
           "Escape": 0xFF1B}


def key(names):
    """Presses and releases each key in turn, as the keyboard would."""
    for name in names:
        Atspi.generate_keyboard_event(KEYSYMS[name], None, Atspi.KeySynthType.SYM)
        time.sleep(0.05)


def watch(root, events):
    """Prints each event of the kinds asked for whose source belongs to `root`'s application."""
    pid = root.get_process_id()

    def heard(event):
        try:
            source = event.source
            if source.get_process_id() != pid:
                return
            data = event.any_data
            line = {
                "type": event.type,
                "name": source.get_name(),
                "role": source.get_role_name(),
                "detail1": event.detail1,
                "detail2": event.detail2,
                "data": data if isinstance(data, (str, int, float, bool)) else None,
            }
            if event.type.startswith("object:text-changed"):
                line["text"] = text_of(source)
        except GLib.Error as e:
            line = {"type": event.type, "error": str(e)}
        print(json.dumps(line), flush=True)

    listener = Atspi.EventListener.new(heard)
    for e in events:
        listener.register(e)
    loop = GLib.MainLoop()

    def stdin_ready(*_):
        if sys.stdin.readline():
            return True
        loop.quit()  # the caller has closed our input: the watch ends
        return False

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, stdin_ready)
    print(json.dumps({"ready": True}), flush=True)
    loop.run()


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "key":
        key(args)
        print("{}")
        return 0
    if command == "apps":
        desktop = Atspi.get_desktop(0)
        print(json.dumps([c.get_name() for c in children(desktop)]))
        return 0
    root = app(args[0])
    if command == "tree":
        result = tree(root)
    elif command == "read":
        result = read(find(root, args[1]))
    elif command == "value":
        result = value(find(root, args[1]))
    elif command == "focused":
        result = focused(root)
    elif command == "watch":
        watch(root, args[1:])
        return 0
    else:
        raise SystemExit("unknown command %r" % command)
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (LookupError, RuntimeError, GLib.Error) as e:
        print("atspi.py: %s" % e, file=sys.stderr)
        sys.exit(1)
