"""Prints the accessible tree of the application whose process has the given id, as one JSON object
a line (depth, role, name, whether it is showing and focusable, and a text field's text); a web document is listed, its
content is not. Runs under the system's Python, which has the AT-SPI bindings (python3-gi,
gir1.2-atspi-2.0); exits 3 while the application is not on the accessibility bus."""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def walk(obj, depth, out):
    states = obj.get_state_set()
    role = obj.get_role_name()
    entry = {"depth": depth, "role": role, "name": obj.get_name() or "",
             "showing": states.contains(Atspi.StateType.SHOWING),
             "focusable": states.contains(Atspi.StateType.FOCUSABLE)}
    if role == "text":
        entry["text"] = Atspi.Text.get_text(obj, 0, -1) or ""
    out.append(entry)
    if role.startswith("document"):
        return
    for i in range(obj.get_child_count()):
        child = obj.get_child_at_index(i)
        if child is not None:
            walk(child, depth + 1, out)


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            out = []
            walk(app, 0, out)
            for o in out:
                print(json.dumps(o))
            return 0
    return 3


if __name__ == "__main__":
    sys.exit(main())
