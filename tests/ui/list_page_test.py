#!/usr/bin/python3
"""Drives the list demo's 1,000-item page over the accessibility bus: selects,
scrolls, renames an item through the controller's question, turns on 100
changes a second, opens an item and goes back; the rows are made once."""

import subprocess
import sys

from atspi_support import expect, rawinput, report, root, stop, wait_for


def settle(what, read, wanted, limit=15.0):
    try:
        wait_for(what, lambda: read() == wanted, limit)
    except AssertionError:
        pass
    expect(what, read(), wanted)


program = subprocess.Popen([sys.argv[1]])
try:
    app = wait_for("the demo on the bus", lambda: next(
        (a for a in root.applications() if a.name == "list_demo"), None), 30)
    main = wait_for("the main window", lambda: next(
        (w for w in app.children if w.name == "List demo"), None))
    # The page's own widgets, found without walking the thousand rows.
    tools = wait_for("the tool bar", lambda: main.findChild(
        lambda n: n.name == "Tools", retry=False, requireResult=False))
    items = wait_for("the list", lambda: main.findChild(
        lambda n: n.name == "Items" and n.roleName in ("list", "list box"), retry=False, requireResult=False))

    # The header bar comes before the pages, so these are found at once.
    title = main.findChild(lambda n: n.roleName == "label" and n.name == "Items")
    back = main.findChild(lambda n: n.roleName == "push button" and n.name == "Back", showingOnly=False)

    def status(prefix):
        return next((n.name for n in tools.children if n.roleName == "label" and n.name.startswith(prefix)), "")

    def press(node, name, role="push button"):
        node.child(name=name, roleName=role).doActionNamed("click")

    expect("a thousand rows", items.childCount, 1000)
    expect("each made once", status("rows:"), "rows:1000")

    # Select, through the list's selection as a screen reader does.
    items.querySelection().selectChild(4)
    settle("the fifth item selected", lambda: status("selected:"), "selected:Item 5")

    # Scroll: the keys move through the list and it follows.
    x, y = main.position
    w, h = main.size
    rawinput.absoluteMotion(x + w // 2, y + h // 2)
    items[4].grabFocus()
    rawinput.pressKey("End")
    settle("End selects the last item", lambda: status("selected:"), "selected:Item 1000")
    expect("and scrolls to it", status("scroll:") not in ("scroll:0", ""), True)
    rawinput.pressKey("Home")
    settle("Home scrolls back", lambda: status("scroll:"), "scroll:0")

    # Rename through the controller's question: the row changes in place.
    items.querySelection().selectChild(4)
    settle("the fifth item selected again", lambda: status("selected:"), "selected:Item 5")
    press(tools, "Rename")
    prompt = wait_for("the rename question", lambda: next(
        (d for d in app.children if d.name == "Rename item" and d.showing), None))
    field = prompt.child(roleName="text")
    expect("the question starts from the item's text", field.text, "Item 5")
    field.text = "Fifth"
    press(prompt, "Ok")
    settle("the row shows the new text", lambda: items[4].name, "Fifth")
    expect("no row was made for it", status("rows:"), "rows:1000")

    # A hundred changes a second, each in its own row.
    press(tools, "Live updates", "toggle button")
    wait_for("two seconds of changes", lambda: status("ticks:") in ("ticks:2", "ticks:3", "ticks:4"), 20)
    press(tools, "Live updates", "toggle button")
    expect("rows changed in place", items[37].name.startswith("Item 38 ("), True)
    expect("still no row made", status("rows:"), "rows:1000")

    # Open an item and come back, by the header bar's button and by Alt+Left.
    expect("no way back from the first page", back.showing, False)
    for way in ("button", "keys"):
        items[9].grabFocus()
        rawinput.pressKey("Return")
        settle(f"the header bar names the opened item ({way})", lambda: title.name, "Item 10")
        expect(f"with a way back ({way})", back.showing, True)
        if way == "button":
            back.doActionNamed("click")
        else:
            rawinput.keyCombo("<Alt>Left")
        settle(f"back on the list ({way})", lambda: title.name, "Items")
        expect(f"the list shown again ({way})", items.showing, True)
        expect(f"no way back again ({way})", back.showing, False)

    expect("the program still runs", program.poll(), None)
    press(tools, "Quit")
    code = program.wait(60)
    expect("the program ended cleanly", code, 0)
finally:
    stop(program)

report()
