#!/usr/bin/python3
"""The real app through the real accessibility bus, as a screen reader sees it.

Starts the AT-SPI bus, then quillory with Qt's bridge forced on, and walks each window with
pyatspi: every focusable control that shows has a name, the main controls have their roles,
Tab and Shift+Tab follow the expected order, Return presses the focused button, and Escape
and Ctrl+W close each secondary window. Keys go through the X server (xdotool), as a
writer's would. Run under scripts/test-harness (X display, session bus):

    a11y_walk.py path/to/quillory
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pyatspi
from gi.repository import GLib

FAILURES = []
# The control that last took the focus, as the bus reported it (walking a window's tree for
# the focused node costs a D-Bus call per node).
FOCUS = {"node": None, "count": 0}


def on_focus(event):
    if event.detail1:
        FOCUS["node"] = event.source
        FOCUS["count"] += 1


def pump(seconds=0.0):
    """Delivers the bus's events that have arrived (and those arriving within `seconds`)."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while True:
        while context.pending():
            context.iteration(False)
        if time.monotonic() >= deadline:
            return
        time.sleep(0.01)


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)
    return ok


def wait_for(predicate, seconds=15, step=0.1):
    deadline = time.monotonic() + seconds
    while True:
        pump()
        try:
            value = predicate()
        except Exception:  # the tree changes under a walk: a window just opened or closed
            value = None
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(step)


def walk(node):
    """Every node under `node` that shows, `node` first."""
    yield node
    for child in node:
        if child is not None and child.getState().contains(pyatspi.STATE_SHOWING):
            yield from walk(child)


def the_app():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name.lower() == "quillory":
            return app
    return None


def window(title):
    app = the_app()
    if app is None:
        return None
    for child in app:
        if child is not None and child.name == title and child.getState().contains(pyatspi.STATE_SHOWING):
            return child
    return None


def focused(win=None):
    pump()
    return FOCUS["node"]


def focused_name(win=None):
    node = focused(win)
    try:
        return node.name if node is not None else None
    except Exception:  # gone with its window
        return None


def key(*keys):
    subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True)


def activate(title):
    # Only the mapped one: Qt keeps unmapped helper windows of the same name, which never
    # become active.
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"],
                         capture_output=True, text=True)
    for wid in ids.stdout.split():
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], capture_output=True, timeout=10)
    pump(0.2)


def unnamed_focusable(win):
    """Focusable controls without a name in words (a glyph such as "⚙" is read as its
    Unicode name, if at all)."""
    out = []
    for node in walk(win):
        state = node.getState()
        if state.contains(pyatspi.STATE_FOCUSABLE) and not any(c.isalpha() for c in node.name):
            out.append(f"{node.getRoleName()} {node.name!r}")
    return out


def tab_cycle(title, win, length, back=False):
    """The names focus visits on `length` presses of Tab (Shift+Tab with `back`)."""
    seen = []
    for _ in range(length):
        before = FOCUS["count"]
        key("shift+Tab" if back else "Tab")
        wait_for(lambda: FOCUS["count"] != before, 3, 0.01)
        pump(0.05)  # a focus that moves on at once (into a scroll area's control) lands
        seen.append(focused_name(win))
    return seen


def check_tab_order(title, win, order):
    """Tab from the first control of `order` visits the rest and comes back to it; Shift+Tab
    goes the same way backwards."""
    first = order[0]
    # Go to the first control: Tab round at most once.
    for _ in range(len(order) + 2):
        if focused_name(win) == first:
            break
        key("Tab")
        pump(0.1)
    if not check(focused_name(win) == first, f"{title}: Tab never reaches {first!r}"):
        return
    forward = tab_cycle(title, win, len(order))
    check(forward == order[1:] + [first], f"{title}: Tab order {forward} instead of {order[1:] + [first]}")
    backward = tab_cycle(title, win, len(order), back=True)
    expected = list(reversed(order[1:])) + [first]
    check(backward == expected, f"{title}: Shift+Tab order {backward} instead of {expected}")


def focus_on(win, name, limit=40):
    for _ in range(limit):
        if focused_name(win) == name:
            return True
        key("Tab")
        pump(0.1)
    return check(False, f"Tab never reaches {name!r}")


def roles(win):
    return {(node.name, node.getRoleName()) for node in walk(win)}


def closes(title, keys, reopen):
    """`keys` close the window `title`; `reopen` opens it again for the next check."""
    activate(title)
    key(*keys)
    check(wait_for(lambda: window(title) is None, 5), f"{title}: {'+'.join(keys)} does not close it")
    if reopen:
        reopen()


def main():
    app_bin = sys.argv[1]
    home = tempfile.mkdtemp(prefix="quillory-a11y.")
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ)
    env.pop("NO_AT_BRIDGE", None)
    env.update(
        HOME=home,
        XDG_CONFIG_HOME=os.path.join(home, ".config"),
        XDG_DATA_HOME=os.path.join(home, ".local/share"),
        XDG_CACHE_HOME=os.path.join(home, ".cache"),
        XDG_RUNTIME_DIR=runtime,
        QT_QPA_PLATFORM="xcb",
        QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
    )
    env.pop("WAYLAND_DISPLAY", None)

    launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    app = None
    try:
        bus_up = wait_for(lambda: subprocess.run(
            ["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
             "org.a11y.Bus.GetAddress"], capture_output=True).returncode == 0, 10)
        if not check(bus_up, "the accessibility bus did not start"):
            return 1
        pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
        app = subprocess.Popen([app_bin], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        main = wait_for(lambda: window("Quillory"), 30)
        if not check(main is not None, "the main window never showed on the accessibility bus"):
            return 1
        activate("Quillory")
        wait_for(lambda: focused_name(main) == "Dictated text", 10)
        run_checks(main)
    finally:
        if app is not None:
            app.send_signal(signal.SIGTERM)
            try:
                app.wait(10)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
        launcher.terminate()
        try:
            launcher.wait(5)
        except subprocess.TimeoutExpired:
            launcher.kill()
            launcher.wait()
        shutil.rmtree(home, ignore_errors=True)
    if FAILURES:
        print(f"{len(FAILURES)} accessibility check(s) failed", flush=True)
        return 1
    print("accessibility checks passed", flush=True)
    return 0


def run_checks(main):
    # --- Main window -------------------------------------------------------------------
    check(main.getRoleName() == "frame", f"main window: role {main.getRoleName()!r}, not a frame")
    check(not unnamed_focusable(main), f"main window: focusable without a name: {unnamed_focusable(main)}")
    seen = roles(main)
    for name, role in [("Record", "push button"), ("Copy the last text", "push button"),
                       ("Recent dictations", "push button"), ("Settings", "push button"),
                       ("Appearance: system", "push button"), ("Create My Voice", "push button"),
                       ("Dictated text", "text"), ("Writing mode", "panel"), ("Intensity", "panel"),
                       ("Note", "radio button"), ("Polish", "radio button")]:
        check((name, role) in seen, f"main window: no {role} named {name!r}")
    status = [node for node in walk(main) if node.description.startswith("Status")]
    check(len(status) == 1 and status[0].getRoleName() == "label" and status[0].name,
          "main window: the status line is not one named label described as a status")
    # Record and copy wait for a model and a text: disabled, so Tab passes them by.
    check_tab_order("main window", main, ["Note", "Polish", "Dictated text", "Recent dictations", "Settings",
                                          "Appearance: system", "Create My Voice"])
    # The arrow keys move the choice within a picker, which stays one Tab stop.
    focus_on(main, "Note")
    key("Right")
    check(wait_for(lambda: focused_name(main) == "Reply", 3), "main window: Right does not move to 'Reply'")
    reply = focused(main)
    check(reply is not None and reply.getState().contains(pyatspi.STATE_CHECKED),
          "main window: the arrow key does not select 'Reply'")
    key("Left")
    wait_for(lambda: focused_name(main) == "Note", 3)
    # Return presses the focused button: the appearance button's name follows its state.
    focus_on(main, "Appearance: system")
    key("Return")
    check(wait_for(lambda: focused_name(main) == "Appearance: light", 3),
          f"main window: Return on the appearance button left {focused_name(main)!r}")
    for _ in range(2):
        key("Return")
    wait_for(lambda: focused_name(main) == "Appearance: system", 3)

    def open_with(button, title):
        def reopen():
            activate("Quillory")
            focus_on(main, button)
            key("Return")
            return wait_for(lambda: window(title), 10)
        return reopen

    # --- Recent Dictations ---------------------------------------------------------------
    open_history = open_with("Recent dictations", "Recent Dictations")
    history = open_history()
    if check(history is not None, "Return on 'Recent dictations' does not open the history"):
        check(history.getRoleName() == "dialog", f"history: role {history.getRoleName()!r}, not a dialog")
        check(not unnamed_focusable(history), f"history: focusable without a name: {unnamed_focusable(history)}")
        check_tab_order("history", history, ["Transcribe a recording…", "Clear All", "Dictations, newest first"])
        focus_on(history, "Clear All")
        key("Return")

        def question():
            return [c for c in the_app() if c is not None and c.getRoleName() == "alert" and
                    c.getState().contains(pyatspi.STATE_SHOWING)]
        asked = wait_for(question, 10)
        if check(asked, "history: Return on 'Clear All' asks nothing"):
            check(focused_name(asked[0]) == "Cancel", "history: the question's focus is not on 'Cancel'")
            key("Escape")  # the question's Cancel, not the window
            check(wait_for(lambda: window("Recent Dictations") and not question(), 5),
                  "history: Escape does not cancel the question alone")
        closes("Recent Dictations", ["Escape"], open_history)
        closes("Recent Dictations", ["ctrl+w"], None)

    # --- Settings ------------------------------------------------------------------------
    open_settings = open_with("Settings", "Settings")
    settings = open_settings()
    if check(settings is not None, "Return on 'Settings' does not open Settings"):
        check(not unnamed_focusable(settings),
              f"settings: focusable without a name: {unnamed_focusable(settings)}")
        seen = roles(settings)
        for name, role in [("Whisper model size", "panel"), ("Hotkey", "text"), ("Hotkey mode", "panel"),
                           ("Ollama URL", "text"), ("VAD filter", "check box"), ("Personal dictionary", "text"),
                           ("Apply", "push button")]:
            check((name, role) in seen, f"settings: no {role} named {name!r}")
        check_tab_order("settings", settings, [
            "small", "Download", "Enable", "Hotkey", "hold", "Keep the microphone ready — the first word is never cut",
            "off", "Open Quillory when I log in", "Languages", "Language hotkey", "Insert last hotkey",
            "System default",  # Qt names a combo box by its choice on Linux; its label is a relation
            "Sound cues", "auto", "Ollama model", "Ollama URL", "OpenRouter key",
            "OpenRouter model", "Apply my Voice Profile", "Edit Profile…", "Personal dictionary", "local",
            "Server URL", "Server model", "Server key", "Test", "Language (en, fr, …)", "VAD filter",
            "Beam size (1-10)", "Temperature (0-1)", "Fast short dictations", "Finish while speaking",
            "Stop after silence (s)", "Reset to Defaults", "Apply"])
        closes("Settings", ["Escape"], open_settings)
        closes("Settings", ["ctrl+w"], open_settings)
        settings = window("Settings")
        focus_on(settings, "Apply")
        key("Return")
        check(wait_for(lambda: window("Settings") is None, 10), "settings: Return on 'Apply' does not apply")

    # --- Create My Voice -----------------------------------------------------------------
    open_voice = open_with("Create My Voice", "Create My Voice")
    voice = open_voice()
    if check(voice is not None, "Return on 'Create My Voice' does not open it"):
        check(not unnamed_focusable(voice), f"create my voice: focusable without a name: {unnamed_focusable(voice)}")
        check(("Record a take", "push button") in roles(voice), "create my voice: no 'Record a take' button")
        check_tab_order("create my voice", voice, ["Record a take", "Your spoken samples", "Generate Voice Skill",
                                                   "Your voice skill"])
        focus_on(voice, "Generate Voice Skill")
        key("Return")
        said = "Talk a bit more first — 40+ words minimum"
        check(wait_for(lambda: [n for n in walk(window("Create My Voice")) if n.name == said], 5),
              "create my voice: Return on 'Generate Voice Skill' shows no status a screen reader can read")
        closes("Create My Voice", ["Escape"], open_voice)
        closes("Create My Voice", ["ctrl+w"], None)


if __name__ == "__main__":
    sys.exit(main())
