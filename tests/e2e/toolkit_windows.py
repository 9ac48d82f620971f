#!/usr/bin/python3
"""Prints where a program's toolkit holds its windows that are on the screen, as its
accessibility tree tells a screen reader, a magnifier or an automation tool: one line per
window, "x y width height role name", in screen coordinates.

Usage: toolkit_windows.py PID. Reads the accessibility bus of the session bus in the
environment; prints nothing while the program has not joined it.
"""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
            for j in range(app.get_child_count()):
                window = app.get_child_at_index(j)
                if window is None or not window.get_state_set().contains(Atspi.StateType.SHOWING):
                    continue
                e = window.get_extents(Atspi.CoordType.SCREEN)
                print(e.x, e.y, e.width, e.height, window.get_role_name(), window.get_name())
        except gi.repository.GLib.Error:
            # A window or program that went while it was read.
            continue


if __name__ == "__main__":
    main()
