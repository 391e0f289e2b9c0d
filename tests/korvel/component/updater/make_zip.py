# Writes a zip archive for the upgrade tests: make_zip.py OUT [NAME=SOURCE | FOLDER/]...
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for arg in sys.argv[2:]:
        if arg.endswith("/"):
            z.writestr(zipfile.ZipInfo(arg), b"")
        else:
            name, src = arg.split("=", 1)
            with open(src, "rb") as f:
                z.writestr(name, f.read())
