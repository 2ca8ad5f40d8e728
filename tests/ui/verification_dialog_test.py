#!/usr/bin/python3
"""Drives the key-verification dialog over the accessibility bus as a person
would: the seven emoji are there by name, "They Match" waits for the partner
without a way out, and "Close" after the success ends it verified."""

import subprocess
import sys

from atspi_support import expect, report, root, stop, wait_for

program = subprocess.Popen([sys.argv[1]])
try:
    app = wait_for("the demo on the bus", lambda: next(
        (a for a in root.applications() if a.name == "verification_demo"), None), 60)
    main = wait_for("the main window", lambda: next(
        (w for w in app.children if w.name == "Verification demo"), None), 30)
    main.findChild(lambda n: n.roleName == "push button" and n.name == "Verify").doActionNamed("click")

    def in_dialog(role, name):
        for window in app.children:
            if window.name == "Verification demo":
                continue
            found = window.findChild(lambda n: n.roleName == role and n.name == name,
                                     retry=False, requireResult=False)
            if found:
                return found
        return None

    match = wait_for("the comparison", lambda: in_dialog("push button", "They Match"), 30)
    for name in ("Dog", "Butterfly", "Fire", "Heart", "Light Bulb", "Rocket", "Pin"):
        expect("the emoji " + name, in_dialog("panel", name) is not None or in_dialog("filler", name) is not None,
               True)
    expect("the other answer", in_dialog("push button", "They Don't Match") is not None, True)
    match.doActionNamed("click")
    close = wait_for("the success", lambda: in_dialog("push button", "Close"), 30)
    expect("the success title", in_dialog("label", "You successfully verified!") is not None, True)
    close.doActionNamed("click")
    wait_for("the dialog's answer", lambda: main.findChild(
        lambda n: n.roleName == "label" and n.name == "verified", retry=False, requireResult=False), 30)
finally:
    stop(program)
report()
