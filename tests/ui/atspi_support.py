"""What the scripts that drive our programs over the accessibility bus share:
the accessibility switch, dogtail's pace, waiting for a state and noting
what differs from what was wanted."""

import os
import subprocess
import sys
import time

# The throw-away session has no settings daemon: keep the accessibility switch
# in a key file the toolkit and the script both read.
os.environ["GSETTINGS_BACKEND"] = "keyfile"
subprocess.run(["gsettings", "set", "org.gnome.desktop.interface", "toolkit-accessibility", "true"],
               check=True)

from dogtail import config, rawinput  # noqa: E402
from gi.repository import GLib  # noqa: E402
from dogtail.tree import root  # noqa: E402

config.searchShowingOnly = True
config.defaultDelay = 0.2
config.actionDelay = 0.2
config.searchCutoffCount = 10

failures = []


def wait_for(what, check, limit=15.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            value = check()
        except GLib.GError:
            # Another test's program left the bus while we listed it.
            value = None
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def expect(what, actual, wanted):
    if actual != wanted:
        failures.append(f"{what}: got {actual!r}, wanted {wanted!r}")
        print("FAIL", failures[-1], flush=True)
    else:
        print("ok  ", what, flush=True)


def stop(program):
    """Ends a program the script left running, after a failure say."""
    if program.poll() is None:
        program.terminate()
        program.wait(30)


def report():
    if failures:
        print("\n".join(failures))
        sys.exit(1)


# The program keeps a copy of each session in the session's keyring, which
# outlives the profile: what a run leaves there would sign the next run in.
def _keyring_schema():
    import gi
    gi.require_version("Secret", "1")
    from gi.repository import Secret
    return Secret, Secret.Schema.new("net.vemko.tandrelchat", Secret.SchemaFlags.NONE,
                                     {"key": Secret.SchemaAttributeType.STRING})


def keyring_keys():
    Secret, schema = _keyring_schema()
    service = Secret.Service.get_sync(Secret.ServiceFlags.NONE, None)
    items = service.search_sync(schema, {}, Secret.SearchFlags.ALL, None) or []
    return {item.get_attributes().get("key") for item in items}


def forget_keyring_keys_since(before):
    """Removes the program's keyring entries that were not there before."""
    Secret, schema = _keyring_schema()
    for key in keyring_keys() - before:
        Secret.password_clear_sync(schema, {"key": key}, None)
