#!/usr/bin/env python3
"""Builds the app's "Icons" font from its own SVG drawings.

Each drawing is a 24 x 24 picture named <code point in hex>-<name>.svg whose <path> outlines become the glyph at
that code point. A contour drawn inside another and wound the other way is a hole (nonzero fill).
"""
import argparse
import pathlib
import re
import xml.etree.ElementTree as ET

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.cu2quPen import Cu2QuPen
from fontTools.pens.transformPen import TransformPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.svgLib.path import parse_path

UNITS = 1024
SIDE = 24.0


def glyph_of(svg: pathlib.Path):
    pen = TTGlyphPen(None)
    # The drawing's y grows downwards, the font's upwards; the picture fills the em from the baseline up.
    scale = UNITS / SIDE
    flipped = TransformPen(Cu2QuPen(pen, max_err=1.0), (scale, 0, 0, -scale, 0, UNITS))
    root = ET.parse(svg).getroot()
    paths = [e for e in root.iter() if e.tag.rsplit('}', 1)[-1] == 'path']
    if not paths:
        raise SystemExit(f"{svg}: no path")
    for p in paths:
        parse_path(p.get('d'), flipped)
    return pen.glyph()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--out', required=True)
    ap.add_argument('drawings', nargs='+')
    args = ap.parse_args()

    names = ['.notdef']
    glyphs = {'.notdef': TTGlyphPen(None).glyph()}
    cmap = {}
    for d in sorted(args.drawings):
        path = pathlib.Path(d)
        m = re.fullmatch(r'([0-9a-fA-F]{4,5})-([a-z0-9_]+)\.svg', path.name)
        if not m:
            raise SystemExit(f"{path.name}: name it <hex code point>-<name>.svg")
        name = 'icon_' + m.group(2)
        names.append(name)
        glyphs[name] = glyph_of(path)
        cmap[int(m.group(1), 16)] = name

    fb = FontBuilder(UNITS, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap(cmap)
    fb.setupGlyf(glyphs)
    # Each left side bearing is the outline's own left edge, or renderers shift the drawing by the difference.
    glyf = fb.font['glyf']
    metrics = {}
    for n in names:
        g = glyf[n]
        g.recalcBounds(glyf)
        metrics[n] = (UNITS if n != '.notdef' else 0, getattr(g, 'xMin', 0))
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=UNITS, descent=0)
    fb.setupNameTable({'familyName': 'Icons', 'styleName': 'Regular'})
    fb.setupOS2(sTypoAscender=UNITS, sTypoDescender=0, sTypoLineGap=0, usWinAscent=UNITS, usWinDescent=0)
    fb.setupPost()
    fb.save(args.out)


if __name__ == '__main__':
    main()
