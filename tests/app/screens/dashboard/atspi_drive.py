#!/usr/bin/python3
# Drives one program's window through the accessibility bus, as assistive technology does: finds a control by
# its accessible name, presses it, reads names, or hovers it (the pointer moved by xdotool to the centre of the
# control's extents) and reads the tooltip that opens.
#
#   atspi_drive.py PID wait NAME SECONDS          the control named NAME is shown
#   atspi_drive.py PID press NAME SECONDS         found within SECONDS, then its first action (Press)
#   atspi_drive.py PID hover NAME SECONDS         the pointer over it; prints the tooltip's text once one shows
#   atspi_drive.py PID type NAME SECONDS TEXT     a click into it, then TEXT typed on the keyboard (xdotool)
#   atspi_drive.py PID click NAME SECONDS         a pointer click at its centre (xdotool); press and click take
#                                                 the named control that has an action over a label of that name
#   atspi_drive.py PID tap NAME SECONDS           a pointer click at the centre of the shown text or control
#                                                 named NAME, acting or not (a label over a clickable row)
#   atspi_drive.py PID extents NAME SECONDS       prints "x y width height" of the control on the screen
#                                                 (or of the text field holding NAME)
#   atspi_drive.py PID dump                       the tree, one "role 'name'" a line
#   atspi_drive.py PID shown NAME SECONDS         a shown control of that name: prints "x y w h" of it, then of the
#                                                 window, in screen pixels
#   atspi_drive.py PID gone NAME SECONDS          no shown control of that name is left
#   atspi_drive.py PID count NAME                 prints how many shown controls have that name
#   atspi_drive.py PID boxes NAME                 prints "x y w h" of each shown control of that name
#   atspi_drive.py PID tap NAME SECONDS [BUTTON]  a pointer click (button 1, or BUTTON: 8 is back) at the centre of
#                                                 the shown control of that name that acts; shown and tap take the
#                                                 last one in the tree (the route opened last)
#   atspi_drive.py PID key KEYS                   KEYS pressed on the keyboard (xdotool key syntax)
#   atspi_drive.py PID tabto NAME COUNT           Tab pressed until the control NAME has the focus (at most COUNT
#                                                 times); prints "x y w h" of it
#   atspi_drive.py PID serve                      the commands above one a line on standard input, as JSON lists
#                                                 of the words after PID; each answer ends in a line "\x1e" CODE
# Exit 0 on success, 1 when the control (or the tooltip) did not show in time.
import json
import os
import subprocess
import sys
import time
import traceback

# No cached properties: a command sees the tree as it is now, in a long-lived driver too.
os.environ["ATSPI_NO_CACHE"] = "1"
import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        try:
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            # An application that went away while the list was read.
            continue
    return None


def walk(node, depth=0):
    try:
        yield depth, node
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        if child is not None:
            yield from walk(child, depth + 1)


def name_of(node):
    try:
        return node.get_name() or ""
    except Exception:
        return ""


def role_of(node):
    try:
        return node.get_role_name() or ""
    except Exception:
        return ""


def text_of(node):
    # What a text field holds (its accessible name stays empty).
    try:
        text = node.get_text_iface()
        return text.get_text(0, -1) if text is not None else ""
    except Exception:
        return ""


def showing(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:
        return False


def focused(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.FOCUSED)
    except Exception:
        return False


def has_action(node):
    try:
        action = node.get_action_iface()
        return action is not None and action.get_n_actions() > 0
    except Exception:
        return False


def find(pid, test, seconds):
    deadline = time.monotonic() + seconds
    while True:
        app = application(pid)
        if app is not None:
            for _, node in walk(app):
                if test(node):
                    return node
        if time.monotonic() > deadline:
            return None
        time.sleep(0.2)


# The tree backwards, last node first: the reverse of walk's order.
def walk_back(node):
    try:
        count = node.get_child_count()
    except Exception:
        count = 0
    for i in reversed(range(count)):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        if child is not None:
            yield from walk_back(child)
    yield node


# The last in the tree: read from the end, the walk stops at the first that passes.
def last_shown(pid, test):
    app = application(pid)
    for n in walk_back(app) if app is not None else []:
        if test(n) and showing(n):
            return n
    return None


def extents(node):
    return node.get_component_iface().get_extents(Atspi.CoordType.SCREEN)


# Its place once it holds still (at most two seconds): a control on a sheet that still slides in is not where it
# will be when the pointer gets there.
def settled(node):
    box = extents(node)
    deadline = time.monotonic() + 2.0
    while time.monotonic() < deadline:
        time.sleep(0.1)
        try:
            again = extents(node)
        except Exception:
            break
        if (again.x, again.y, again.width, again.height) == (box.x, box.y, box.width, box.height):
            break
        box = again
    return box


# The last shown control that passes `test` (the route opened last); one that exists but lies outside its list's
# view is scrolled into it with the wheel, the pointer over the nearest shown control around it.
def reveal(pid, test, seconds):
    start = time.monotonic()
    deadline = start + seconds
    while True:
        node = last_shown(pid, test)
        if node is not None:
            return node
        # A view still opening shows its controls by itself.
        hidden = find(pid, test, 0) if time.monotonic() - start > min(2.0, seconds) else None
        if hidden is not None:
            around = hidden.get_parent()
            while around is not None and not showing(around):
                around = around.get_parent()
            if around is not None:
                box = extents(around)
                subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2)],
                               check=True)
                for button in ["5"] * 15 + ["4"] * 30:
                    subprocess.run(["xdotool", "click", button], check=True)
                    time.sleep(0.15)
                    node = last_shown(pid, test)
                    if node is not None:
                        # The list settles before the control is acted on.
                        time.sleep(0.4)
                        return last_shown(pid, test)
        if time.monotonic() > deadline:
            return None
        time.sleep(0.3)


def run(pid, argv):
    command = argv[0]
    if command == "dump":
        app = application(pid)
        if app is None:
            print("no application of pid", pid)
            return 1
        for depth, node in walk(app):
            print("  " * depth + role_of(node), repr(name_of(node)), "" if showing(node) else "(hidden)")
        return 0
    if command == "key":
        subprocess.run(["xdotool", "key", "--delay", "60"] + argv[1].split(), check=True)
        return 0
    if command == "tabto":
        # Tab until the control named NAME has the keyboard focus, at most COUNT presses; prints its extents.
        wanted, presses = argv[1], int(argv[2])
        for _ in range(presses + 1):
            node = last_shown(pid, lambda n: name_of(n) == wanted and focused(n))
            if node is not None:
                box = extents(node)
                print(box.x, box.y, box.width, box.height)
                return 0
            subprocess.run(["xdotool", "key", "Tab"], check=True)
            time.sleep(0.25)
        app = application(pid)
        now = [name_of(n) for _, n in walk(app) if focused(n)] if app is not None else []
        print("no focus on", wanted, "; focused:", now)
        return 1
    name, seconds = argv[1], float(argv[2]) if len(argv) > 2 else 0.0
    # "A|B" takes whichever of the names shows.
    names = name.split("|") if "|" in name and not name.startswith("role:") else [name]
    if command == "gone":
        deadline = time.monotonic() + seconds
        while find(pid, lambda n: name_of(n) in names and showing(n), 0) is not None:
            if time.monotonic() > deadline:
                print("still shown:", name)
                return 1
            time.sleep(0.2)
        return 0
    if command == "boxes":
        # "x y w h" of every shown control of that name, one a line.
        app = application(pid)
        for _, n in walk(app) if app is not None else []:
            if name_of(n) in names and showing(n):
                box = extents(n)
                print(box.x, box.y, box.width, box.height)
        return 0
    if command == "count":
        app = application(pid)
        print(sum(1 for _, n in walk(app) if name_of(n) in names and showing(n)) if app is not None else 0)
        return 0
    if command in ("shown", "tap"):
        acts = command == "tap"
        node = reveal(pid, lambda n: name_of(n) in names and (not acts or has_action(n)), seconds)
        if node is None:
            print("not shown:", name)
            return 1
        box = settled(node)
        if acts:
            button = argv[3] if len(argv) > 3 else "1"
            subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2),
                            "click", button], check=True)
            return 0
        frame = None
        app = application(pid)
        for _, n in walk(app):
            if role_of(n) in ("frame", "window") and showing(n):
                frame = n.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
                break
        print(box.x, box.y, box.width, box.height)
        if frame is not None:
            print(frame.x, frame.y, frame.width, frame.height)
        return 0
    # "role:ROLE" names the first control of that role (a password field has no accessible name).
    if name.startswith("role:"):
        node = find(pid, lambda n: role_of(n) == name[5:] and showing(n), seconds)
    elif command in ("press", "click"):
        # A label may carry the name of the control beside it: the one that acts.
        node = find(pid, lambda n: name_of(n) == name and has_action(n), seconds)
    elif command == "extents":
        node = find(pid, lambda n: showing(n) and (name_of(n) == name or
                                                   (role_of(n) == "text" and text_of(n) == name)), seconds)
    elif command == "tap":
        node = find(pid, lambda n: name_of(n) == name and showing(n), seconds)
    else:
        node = find(pid, lambda n: name_of(n) == name, seconds)
    if node is None:
        print("not shown:", name)
        return 1
    if command == "wait":
        return 0
    if command == "extents":
        box = node.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
        print(box.x, box.y, box.width, box.height)
        return 0
    if command == "press":
        action = node.get_action_iface()
        if action is None or action.get_n_actions() < 1:
            print("no action:", name)
            return 1
        action.do_action(0)
        return 0
    if command == "hover":
        box = node.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
        subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2)],
                       check=True)
        tip = find(pid, lambda n: role_of(n) == "tool tip" and name_of(n) != "", seconds)
        if tip is None:
            print("no tooltip over:", name)
            return 1
        print(name_of(tip))
        return 0
    if command in ("click", "tap"):
        box = node.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
        subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2),
                        "click", "1"], check=True)
        return 0
    if command == "type":
        box = node.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
        subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2),
                        "click", "1"], check=True)
        time.sleep(0.3)
        subprocess.run(["xdotool", "type", "--delay", "20", argv[3]], check=True)
        return 0
    print("unknown command:", command)
    return 2


# One command a line, as a JSON list of its arguments; each answered by what it prints, then a line of "\x1e" and
# its exit code. Every command reads the tree anew, as a run of its own would.
def serve(pid):
    for line in sys.stdin:
        try:
            code = run(pid, json.loads(line))
        except Exception:
            traceback.print_exc(file=sys.stdout)
            code = 1
        sys.stdout.write("\x1e%d\n" % code)
        sys.stdout.flush()
    return 0


def main():
    pid = int(sys.argv[1])
    if sys.argv[2] == "serve":
        return serve(pid)
    return run(pid, sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
