#!/usr/bin/python3
"""A recording systemctl for the installer's tests. Its state lives in $STANDIN_DIR: "load" and "active" hold the
unit's LoadState and ActiveState, "after-stop" what a stop leaves (default inactive), and "log" gets one line per
call. `show` also reports ExecStart and User from the unit file in $TARVOLEN_HELPER_TEST_UNIT_DIR."""
import os
import shlex
import sys

state = os.environ["STANDIN_DIR"]


def get(name, default):
    try:
        with open(os.path.join(state, name)) as f:
            return f.read().strip() or default
    except FileNotFoundError:
        return default


def put(name, value):
    with open(os.path.join(state, name), "w") as f:
        f.write(value)


args = sys.argv[1:]
with open(os.path.join(state, "log"), "a") as f:
    f.write(" ".join(args) + "\n")
unit = os.path.join(os.environ.get("TARVOLEN_HELPER_TEST_UNIT_DIR", "/nonexistent"), "tarvolenHelperService.service")
verb = args[0] if args else ""
if verb == "show":
    print("LoadState=" + get("load", "not-found"))
    print("ActiveState=" + get("active", "inactive"))
    if os.path.exists(unit):
        fields = dict(line.split("=", 1) for line in open(unit).read().splitlines() if "=" in line)
        argv = shlex.split(fields.get("ExecStart", ""))
        if argv:
            print("ExecStart={ path=%s ; argv[]=%s ; ignore_errors=no }" % (argv[0], " ".join(argv)))
        print("User=" + fields.get("User", ""))
    print("ExecMainStatus=0")
elif verb == "daemon-reload":
    if os.path.exists(unit):
        put("load", "loaded")
elif verb == "start":
    put("active", "active")
elif verb == "stop":
    put("active", get("after-stop", "inactive"))
sys.exit(int(get("exit-" + verb, "0")))
