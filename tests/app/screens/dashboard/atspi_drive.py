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
# Exit 0 on success, 1 when the control (or the tooltip) did not show in time.
import subprocess
import sys
import time

import gi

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


def last_shown(pid, test):
    node = None
    app = application(pid)
    for _, n in walk(app) if app is not None else []:
        if test(n) and showing(n):
            node = n
    return node


def extents(node):
    return node.get_component_iface().get_extents(Atspi.CoordType.SCREEN)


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


def main():
    pid = int(sys.argv[1])
    command = sys.argv[2]
    if command == "dump":
        app = application(pid)
        if app is None:
            print("no application of pid", pid)
            return 1
        for depth, node in walk(app):
            print("  " * depth + role_of(node), repr(name_of(node)), "" if showing(node) else "(hidden)")
        return 0
    if command == "key":
        subprocess.run(["xdotool", "key", "--delay", "60"] + sys.argv[3].split(), check=True)
        return 0
    if command == "tabto":
        # Tab until the control named NAME has the keyboard focus, at most COUNT presses; prints its extents.
        wanted, presses = sys.argv[3], int(sys.argv[4])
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
    name, seconds = sys.argv[3], float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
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
        box = extents(node)
        if acts:
            button = sys.argv[5] if len(sys.argv) > 5 else "1"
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
        subprocess.run(["xdotool", "type", "--delay", "20", sys.argv[5]], check=True)
        return 0
    print("unknown command:", command)
    return 2


if __name__ == "__main__":
    sys.exit(main())
