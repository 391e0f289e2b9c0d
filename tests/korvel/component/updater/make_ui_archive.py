# Writes a UI archive for the UI updater tests: make_ui_archive.py OUT zip|tgz [NAME=TEXT | FOLDER/ | NAME->TARGET]...
import io
import sys
import tarfile
import zipfile

out, kind, entries = sys.argv[1], sys.argv[2], sys.argv[3:]
if kind == "zip":
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for e in entries:
            if "->" in e:
                name, target = e.split("->", 1)
                info = zipfile.ZipInfo(name)
                info.external_attr = (0o120777 << 16)
                z.writestr(info, target)
            elif e.endswith("/"):
                z.writestr(zipfile.ZipInfo(e), b"")
            else:
                name, text = e.split("=", 1)
                z.writestr(name, text)
else:
    with tarfile.open(out, "w:gz") as t:
        for e in entries:
            if "->" in e:
                name, target = e.split("->", 1)
                info = tarfile.TarInfo(name)
                info.type = tarfile.SYMTYPE
                info.linkname = target
                t.addfile(info)
            elif e.endswith("/"):
                info = tarfile.TarInfo(e.rstrip("/"))
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                t.addfile(info)
            else:
                name, text = e.split("=", 1)
                data = text.encode()
                info = tarfile.TarInfo(name)
                info.size = len(data)
                info.mode = 0o644
                t.addfile(info, io.BytesIO(data))
