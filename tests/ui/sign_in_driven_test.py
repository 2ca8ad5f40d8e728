#!/usr/bin/python3
"""Signs in through the real program as a person would, over the
accessibility bus: the program starts on an empty profile, and against the
stateful fake homeserver (run by the helper named second) the person presses
"Sign in", types the server's address into the picker, continues, types the
user and a wrong password (the server's error shows and what was typed
stays), then the right one, and lands on "/backup" with the new account
active. Skipping the backup, the chat list shows the account's rooms, and its
account chooser names the account."""

import os
import subprocess
import sys
import tempfile
import time

from atspi_support import (expect, failures, forget_keyring_keys_since, keyring_keys, rawinput, report, root, stop,
                           wait_for)

program_path, homeserver_path = sys.argv[1], sys.argv[2]
homeserver = subprocess.Popen([homeserver_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
base_url = homeserver.stdout.readline().strip()
profile = tempfile.TemporaryDirectory(prefix="sign_in_driven_")
log_path = os.path.join(profile.name, "program.log")
environment = dict(os.environ,
                   XDG_DATA_HOME=os.path.join(profile.name, "data"),
                   XDG_CACHE_HOME=os.path.join(profile.name, "cache"),
                   XDG_CONFIG_HOME=os.path.join(profile.name, "config"),
                   G_MESSAGES_DEBUG="TandrelChat",
                   LANGUAGE="en")
# Reduced motion: the wide frame's particles redraw the whole window at every
# frame, and a sanitizer build on a loaded machine then answers the
# accessibility bus too late for a person's pace.
os.makedirs(os.path.join(profile.name, "config", "gtk-3.0"))
with open(os.path.join(profile.name, "config", "gtk-3.0", "settings.ini"), "w") as settings:
    settings.write("[Settings]\ngtk-enable-animations=0\n")
keyring_before = keyring_keys()
log = open(log_path, "w")
program = subprocess.Popen([program_path], env=environment, stdout=log, stderr=subprocess.STDOUT)


def shown_locations():
    with open(log_path, errors="replace") as text:
        # The log colours its lines: the location ends before the escape.
        return [line.split("Showing ", 1)[1].split("\x1b")[0].strip() for line in text if "Showing " in line]


def find(node, name, roles):
    return node.findChild(lambda n: n.name == name and n.roleName in roles and n.showing,
                          retry=False, requireResult=False)


def button(window, name):
    return wait_for("the button " + repr(name), lambda: find(window, name, ("push button", "toggle button")))


def type_into(field, text):
    # Clicked as a person would: without a window manager the keys go to
    # the window under the pointer.
    def focused():
        # Again while it has not arrived: a click during the page's slide
        # can land beside the field.
        if not field.focused:
            field.click()
            field.grabFocus()
            time.sleep(0.5)
        return field.focused
    wait_for("the focus in " + repr(field.name), focused, 30)
    rawinput.typeText(text)
    wait_for(repr(text) + " typed into " + repr(field.name),
             lambda: field.text == text or (field.roleName == "password text" and len(field.text) == len(text)), 10)


try:
    app = wait_for("the program on the bus", lambda: next(
        (a for a in root.applications() if a.name == "tandrelchat"), None), 90)
    window = wait_for("its window", lambda: next((w for w in app.children if w.name == "TandrelChat"), None), 60)
    wait_for("the intro page", lambda: shown_locations() and shown_locations()[-1] == "/home", 60)

    button(window, "Sign in").doActionNamed("click")
    search = wait_for("the picker's field", lambda: find(window, "Search or enter homeserver address", ("text", "entry")))
    expect("the picker is on its route", shown_locations()[-1], "/home/sign_in")
    type_into(search, base_url)
    proceed = button(window, "Continue")
    wait_for("Continue can be pressed", lambda: proceed.sensitive)
    proceed.doActionNamed("click")

    user = wait_for("the password page", lambda: find(window, "Matrix ID", ("text", "entry")), 60)
    expect("the password page is on its route", shown_locations()[-1], "/home/login")
    password = wait_for("the password field", lambda: find(window, "Password", ("password text", "text")))
    type_into(user, "alice")
    type_into(password, "wrong")
    button(window, "Login").doActionNamed("click")
    error = wait_for("the server's error", lambda: find(window, "Invalid username or password", ("label",)), 60)
    expect("the error is shown", error.showing, True)
    expect("the user stays as typed", user.text, "alice")
    expect("the password stays as typed", len(password.text), len("wrong"))
    expect("still on the password page", shown_locations()[-1], "/home/login")

    password.grabFocus()
    rawinput.keyCombo("<Control>a")
    type_into(password, "correct horse")
    login = button(window, "Login")
    wait_for("Login can be pressed again", lambda: login.sensitive)
    login.doActionNamed("click")
    wait_for("the chat backup route", lambda: shown_locations()[-1] == "/backup", 90)
    wait_for("the chat backup page", lambda: any(
        find(window, title, ("label",)) for title in ("Set Up Crypto Identity", "Restore Crypto Identity",
                                                       "Loading… Please wait.")), 30)

    # Skipping the chat backup leads to the chat list of the new account.
    button(window, "Close").doActionNamed("click")
    skip = wait_for("the question whether to skip", lambda: next(
        (n for w in app.children if w.name != window.name for n in [find(w, "Skip", ("push button",))] if n), None), 30)
    skip.doActionNamed("click")
    wait_for("the rooms route", lambda: shown_locations()[-1] == "/rooms", 30)
    chats = wait_for("the chat list", lambda: find(window, "Chats", ("list", "list box")), 60)

    def rooms():
        return sorted(r.name.split(",")[0].split("\n")[0] for r in chats.children if r.showing)

    def row_named(name):
        return next((r for r in chats.children if r.name.startswith(name)), None)

    wait_for("the account's rooms", lambda: row_named("Garden") and row_named("Book club"), 90)
    garden = row_named("Garden")
    expect("the room's last message is in its row", "The roses are out" in garden.name, True)
    chooser = button(window, "Accounts and settings")
    chooser.doActionNamed("click")
    account = wait_for("the account in the chooser", lambda: next(
        (n for w in app.children for n in [find(w, "Alice Liddell", ("push button",))] if n), None), 30)
    expect("the chooser names the signed-in account", account.name, "Alice Liddell")
    rawinput.pressKey("Escape")
finally:
    stop(program)
    forget_keyring_keys_since(keyring_before)
    log.close()
    if homeserver.poll() is None:
        homeserver.stdin.close()
        homeserver.wait(30)
    if failures or sys.exc_info()[0]:
        # What the program said, for whoever reads the failure.
        with open(log_path, errors="replace") as text:
            output = text.read()
        crash = output.find("ERROR: AddressSanitizer")
        print("--- the program's output ---\n" + (output[crash:crash + 60000] if crash >= 0 else output[-6000:]),
              flush=True)
report()
