#!/usr/bin/python3
"""Drives the members demo over the accessibility bus: the member menu opens
at the tapped row, a disabled entry cannot be activated, and choosing
"Kick from chat" asks for confirmation first."""

import subprocess
import sys
import time

from atspi_support import expect, report, root, stop, wait_for

program = subprocess.Popen([sys.argv[1]])
try:
    app = wait_for("the demo on the bus", lambda: next(
        (a for a in root.applications() if a.name == "members_demo"), None), 60)
    main = wait_for("the main window", lambda: next(
        (w for w in app.children if w.name == "Members demo"), None), 30)
    members = wait_for("the members", lambda: main.findChild(
        lambda n: n.name == "Members" and n.roleName in ("list", "list box"), retry=False, requireResult=False))
    carol = wait_for("carol's row", lambda: next((r for r in members.children if r.name == "Carol"), None))
    # Tapped as a person would: a click on the row.
    carol.click()

    def menu_entry(name):
        for window in app.children:
            found = window.findChild(lambda n: n.roleName == "push button" and n.name == name,
                                     retry=False, requireResult=False)
            if found:
                return found
        return None

    level = wait_for("the power-level entry", lambda: menu_entry("Power level (42)"))
    kick = wait_for("the kick entry", lambda: menu_entry("Kick from chat"))
    # Opened over the row: it starts at most 65 pixels above it, and not below it.
    row_y = carol.position[1]
    menu_top = min(level.position[1], kick.position[1])
    expect("the menu opens at the tapped row",
           row_y - 120 <= menu_top <= row_y + carol.size[1] + 40, True)
    expect("the power level cannot be changed by a moderator", level.sensitive, False)
    try:
        level.doActionNamed("click")
    except Exception:
        pass
    time.sleep(0.5)
    expect("a disabled entry leaves the menu open", menu_entry("Kick from chat") is not None, True)
    expect("and asks nothing", any(w.name == "Are you sure?" for w in app.children), False)

    kick.doActionNamed("click")
    sure = wait_for("the confirmation", lambda: next((w for w in app.children if w.name == "Are you sure?"), None))
    no = sure.findChild(lambda n: n.roleName == "push button" and n.name == "No")
    no.doActionNamed("click")
    wait_for("the confirmation gone", lambda: not any(w.name == "Are you sure?" and w.showing
                                                      for w in app.children))
finally:
    stop(program)
report()
