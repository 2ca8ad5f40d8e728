#!/usr/bin/python3
"""Clicks through the shared dialogs of the frame demo over the accessibility
bus, as a person would, and reads the answers from its result label."""

import subprocess
import sys

from atspi_support import expect, rawinput, report, root, stop, wait_for


program = subprocess.Popen([sys.argv[1]])
try:
    app = wait_for("the demo on the bus", lambda: next(
        (a for a in root.applications() if a.name == "frame_demo"), None), 30)
    main = wait_for("the main window", lambda: next(
        (w for w in app.children if w.name == "Frame demo"), None))

    def labels():
        return [n.name for n in main.findChildren(lambda n: n.roleName == "label")]

    def result():
        return labels()[0]

    def errors():
        return next(t for t in labels() if t.startswith("errors:"))

    def dialog(title=None):
        def find():
            return next((w for w in app.children
                         if w.name != "Frame demo" and w.showing and (title is None or w.name == title)), None)
        return wait_for("a dialog" + (f" {title!r}" if title else ""), find)

    def no_dialog():
        return not any(w.name != "Frame demo" and w.showing for w in app.children)

    def settle(what, wanted):
        try:
            wait_for(what, lambda: result() == wanted, 10)
        except AssertionError:
            pass
        expect(what, result(), wanted)

    # Through the button's accessible action, not a pointer click: windows of
    # other tests on the same display may lie on top.
    def press(node, name):
        node.child(name=name, roleName="push button").doActionNamed("click")

    # Confirmation: three distinct outcomes.
    for button, wanted in [("Ok", "ok"), ("Cancel", "cancel")]:
        press(main, "Ask")
        press(dialog("Leave the room?"), button)
        settle(f"confirmation answered by {button}", wanted)
    press(main, "Ask")
    ask = dialog("Leave the room?")
    x, y = ask.position
    w, h = ask.size
    rawinput.absoluteMotion(x + w // 2, y + h // 2)
    rawinput.pressKey("Escape")
    settle("confirmation dismissed with Escape", "dismissed")
    expect("no dialog left after Escape", wait_for("dialogs to close", no_dialog), True)

    # Text prompt: a refused text keeps it open with the refusal shown.
    press(main, "Name")
    prompt = dialog("Your address")
    field = prompt.child(roleName="text")
    field.text = "bob"
    press(prompt, "Ok")

    def refusal_shown():
        return "Needs an @" in [n.name for n in prompt.findChildren(lambda n: n.roleName == "label")]

    # The refusal appears in the open prompt: OK was handled and kept it.
    expect("refusal shown under the field", wait_for("the refusal", refusal_shown), True)
    expect("refused text keeps the prompt open", prompt.showing, True)
    field.text = "bob@example.org "
    shown = [n.name for n in prompt.findChildren(lambda n: n.roleName == "label")]
    expect("refusal stays while typing", "Needs an @" in shown, True)
    press(prompt, "Ok")
    settle("accepted text returned as typed", "text:bob@example.org ")

    # Loading dialog.
    press(main, "Quick load")
    settle("value within 200 ms shows no dialog", "value:7 dialogs:0")
    press(main, "Slow load")
    loading = dialog()
    expect("slow work shows the waiting text",
           any("Please wait" in n.name for n in loading.findChildren(lambda n: n.roleName == "label")), True)
    try:
        wait_for("the slow work's value", lambda: result() == "value:7 dialogs:1", 20)
    except AssertionError:
        pass
    expect("slow work closes its dialog with the value", result(), "value:7 dialogs:1")
    press(main, "Failing load")
    failing = dialog()
    close = wait_for("the Close button", lambda: failing.findChild(
        lambda n: n.roleName == "push button" and n.name == "Close", retry=False, requireResult=False))
    # The Close button shows once the error is recorded; the result waits for it.
    expect("an error is not returned before Close", result(), "loading")
    close.doActionNamed("click")
    settle("the error is returned after Close", "error:boom dialogs:1")

    # Uncaught errors reach the one handler; the program goes on.
    press(main, "Throw in timer")
    wait_for("the timer's error", lambda: errors().startswith("errors:1"), 10)
    expect("a throw in a timer reaches the handler", errors(), "errors:1 timer broke")
    press(main, "Throw in handler")
    wait_for("the handler's error", lambda: errors().startswith("errors:2"), 10)
    expect("a throw in a widget handler reaches the handler", errors(), "errors:2 handler broke")
    expect("the program still runs", program.poll(), None)
    press(main, "Ask")
    press(dialog("Leave the room?"), "Ok")
    settle("dialogs still answer after the errors", "ok")
    press(main, "Quit")
    # Ends normally, so the leak check runs over everything the dialogs made.
    code = program.wait(60)
    expect("the program ended cleanly", code, 0)
finally:
    stop(program)

report()
