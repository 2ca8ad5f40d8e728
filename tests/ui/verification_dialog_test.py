#!/usr/bin/python3
"""Drives the key-verification dialog over the accessibility bus as a person
would, against a second client that asks this window's device for a
verification: the request is accepted, the seven emoji the partner compares
are there by name, "They Match" ends it on both sides, and "Close" after the
success ends it verified."""

import subprocess
import sys

from atspi_support import expect, report, root, stop, wait_for

PARTNER_SEES = "Partner sees: "

program = subprocess.Popen([sys.argv[1]])
try:
    app = wait_for("the demo on the bus", lambda: next(
        (a for a in root.applications() if a.name == "verification_demo"), None), 90)
    main = wait_for("the main window", lambda: next(
        (w for w in app.children if w.name == "Verification demo"), None), 30)

    def in_main(check):
        return main.findChild(lambda n: n.roleName == "label" and check(n.name), retry=False, requireResult=False)

    def in_dialog(role, name):
        for window in app.children:
            if window.name == "Verification demo":
                continue
            found = window.findChild(lambda n: n.roleName == role and n.name == name,
                                     retry=False, requireResult=False)
            if found:
                return found
        return None

    main.findChild(lambda n: n.roleName == "push button" and n.name == "Verify").doActionNamed("click")
    accept = wait_for("the incoming request", lambda: in_dialog("push button", "Accept"), 60)
    expect("the request's title", in_dialog("label", "New verification request!") is not None, True)
    expect("the way to refuse it", in_dialog("push button", "Reject") is not None, True)
    accept.doActionNamed("click")

    match = wait_for("the comparison", lambda: in_dialog("push button", "They Match"), 60)
    partner = wait_for("the partner's emoji", lambda: in_main(lambda name: name.startswith(PARTNER_SEES)
                                                               and name != PARTNER_SEES + "nothing yet"), 30)
    names = partner.name[len(PARTNER_SEES):].split(", ")
    expect("the number of emoji", len(names), 7)
    for name in names:
        expect("the emoji " + name, in_dialog("panel", name) is not None or in_dialog("filler", name) is not None,
               True)
    expect("the other answer", in_dialog("push button", "They Don't Match") is not None, True)
    match.doActionNamed("click")

    close = wait_for("the success", lambda: in_dialog("push button", "Close"), 60)
    expect("the success title", in_dialog("label", "You successfully verified!") is not None, True)
    wait_for("the partner's success", lambda: in_main(lambda name: name == "Partner: verified"), 30)
    close.doActionNamed("click")
    wait_for("the dialog's answer", lambda: in_main(lambda name: name == "verified"), 30)
finally:
    stop(program)
report()
