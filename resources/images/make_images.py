#!/usr/bin/env python3
"""Draws the pictures of the look-and-feel, the alert window and the About box.

Run from anywhere: python3 resources/images/make_images.py
Needs ImageMagick's `convert` and the DejaVu fonts (fonts-dejavu-core). Every
picture is drawn from primitives here, so the PNGs beside this script can be
rebuilt at any time. Sizes are the ones the drawing code expects:

  logo.png                      272 x 44  title-bar logo (drawn at half size)
  title_{minimise,maximise,close}[_over].png
                                 24 x 24  title-bar buttons (normal; over and pressed)
  alert_{question,warning,information}.png
                                 48 x 48  alert-window icons
  cursor_hand_0.png, cursor_hand_1.png
                                 16 x 16  hand cursors (open, grabbing)
  about.png                     944 x 670 About box picture (drawn at half size)
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FONT_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
FONT_BOOK = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

ACCENT = "#5671F4"      # the program's highlight blue
ACCENT_DARK = "#2E3F9C"
TITLE_GREY = "#B4B8BA"


def convert(name, *args):
    """Runs convert with an argument list and writes resources/images/<name>."""
    out = os.path.join(HERE, name)
    cmd = ["convert", *args, "-strip", "-define", "png:exclude-chunks=date,time",
           "PNG32:" + out]
    subprocess.run(cmd, check=True)
    size = os.path.getsize(out)
    if size > 100 * 1024:
        sys.exit(f"{name} is {size} bytes, over the 100 KB limit")
    print(f"{name}: {size} bytes")


def canvas(w, h, colour="none"):
    return ["-size", f"{w}x{h}", f"xc:{colour}"]


def logo():
    # A disc with a ring and a spindle, then the name in capitals.
    convert("logo.png", *canvas(272, 44),
            "-fill", ACCENT, "-stroke", "none", "-draw", "circle 22,22 22,3",
            "-fill", "#1B1D22", "-draw", "circle 22,22 22,9",
            "-fill", "none", "-stroke", ACCENT, "-strokewidth", "1.5",
            "-draw", "circle 22,22 22,14",
            "-stroke", "none", "-fill", "#FFFFFF", "-draw", "circle 22,22 22,19",
            "-fill", "#FFFFFF", "-font", FONT_BOLD, "-pointsize", "30",
            "-kerning", "3", "-gravity", "West", "-annotate", "+52+1", "ORDANE")


def title_buttons():
    def button(name, over, shape):
        args = canvas(24, 24)
        if over:
            fill = "#D8453B" if name == "close" else "#5A5E66"
            args += ["-fill", fill, "-stroke", "none", "-draw", "roundrectangle 1,1 22,22 5,5"]
        colour = "#FFFFFF" if over else TITLE_GREY
        args += ["-fill", "none", "-stroke", colour, "-strokewidth", "2.5"] + shape
        convert(f"title_{name}{'_over' if over else ''}.png", *args)

    shapes = {
        "minimise": ["-draw", "line 6,16 18,16"],
        "maximise": ["-draw", "rectangle 6,6 17,17"],
        "close": ["-draw", "line 7,7 17,17", "-draw", "line 17,7 7,17"],
    }
    for name, shape in shapes.items():
        button(name, False, shape)
        button(name, True, shape)


def alert_icons():
    def glyph(text, colour, size, offset):
        return ["-fill", colour, "-stroke", "none", "-font", FONT_BOLD, "-pointsize", str(size),
                "-gravity", "Center", "-annotate", offset, text]

    # Question: a blue disc with a white question mark.
    convert("alert_question.png", *canvas(48, 48),
            "-fill", ACCENT_DARK, "-draw", "circle 24,24 24,2",
            "-fill", ACCENT, "-draw", "circle 24,24 24,4",
            *glyph("?", "#FFFFFF", 30, "+0+1"))
    # Warning: an amber triangle with a dark exclamation mark.
    convert("alert_warning.png", *canvas(48, 48),
            "-fill", "#B86A12", "-stroke", "#B86A12", "-strokewidth", "3",
            "-draw", "polygon 24,4 45,42 3,42",
            "-stroke", "none", "-fill", "#F7A93C", "-draw", "polygon 24,8 42,40 6,40",
            *glyph("!", "#2A2A2A", 26, "+0+6"))
    # Information: a teal disc with a white letter i.
    convert("alert_information.png", *canvas(48, 48),
            "-fill", "#1E6F86", "-draw", "circle 24,24 24,2",
            "-fill", "#2F9CBB", "-draw", "circle 24,24 24,4",
            *glyph("i", "#FFFFFF", 30, "+0+1"))


def cursors():
    # Open hand (0) and closed, grabbing hand (1), white with a black outline.
    outline = ["-fill", "#FFFFFF", "-stroke", "#000000", "-strokewidth", "1"]
    convert("cursor_hand_0.png", *canvas(16, 16), *outline,
            "-draw", "roundrectangle 3,7 12,14 2,2",
            "-draw", "roundrectangle 3,3 5,9 1,1",
            "-draw", "roundrectangle 5,1 7,8 1,1",
            "-draw", "roundrectangle 7,1 9,8 1,1",
            "-draw", "roundrectangle 9,2 11,8 1,1",
            "-draw", "roundrectangle 11,6 14,9 1,1",
            "-stroke", "none", "-draw", "rectangle 4,8 11,12")
    convert("cursor_hand_1.png", *canvas(16, 16), *outline,
            "-draw", "roundrectangle 3,6 13,14 3,3",
            "-draw", "roundrectangle 4,4 6,7 1,1",
            "-draw", "roundrectangle 6,4 8,7 1,1",
            "-draw", "roundrectangle 8,4 10,7 1,1",
            "-draw", "roundrectangle 10,4 12,7 1,1",
            "-stroke", "none", "-draw", "rectangle 4,7 12,12")


def about():
    w, h = 944, 670
    args = ["-size", f"{w}x{h}", "gradient:#2B2F3A-#121317"]
    # Concentric grooves of a record on the right.
    cx, cy = 730, 270
    args += ["-fill", "#0B0C0F", "-stroke", "none", "-draw", f"circle {cx},{cy} {cx},{cy - 210}"]
    for r in range(200, 80, -12):
        args += ["-fill", "none", "-stroke", "#23262E", "-strokewidth", "2",
                 "-draw", f"circle {cx},{cy} {cx},{cy - r}"]
    args += ["-stroke", "none", "-fill", ACCENT, "-draw", f"circle {cx},{cy} {cx},{cy - 70}",
             "-fill", ACCENT_DARK, "-draw", f"circle {cx},{cy} {cx},{cy - 40}",
             "-fill", "#E9E9E9", "-draw", f"circle {cx},{cy} {cx},{cy - 8}"]
    # A waveform of bars across the lower left.
    bars = [18, 30, 46, 62, 40, 84, 120, 96, 70, 52, 110, 140, 104, 76, 58, 90, 128, 100,
            64, 44, 72, 98, 60, 38, 26, 48, 66, 42, 28, 16]
    base = 420
    for i, b in enumerate(bars):
        x = 64 + i * 16
        colour = "#F78B3C" if i in (11, 12) else ACCENT
        args += ["-fill", colour, "-draw", f"rectangle {x},{base - b // 2} {x + 9},{base + b // 2}"]
    # The name and a line under it.
    args += ["-fill", "#FFFFFF", "-font", FONT_BOLD, "-pointsize", "84", "-kerning", "4",
             "-gravity", "NorthWest", "-annotate", "+60+110", "ORDANE",
             "-fill", "#B4B8BA", "-font", FONT_BOOK, "-pointsize", "30", "-kerning", "2",
             "-annotate", "+64+232", "music library manager",
             "-gravity", "None",
             "-fill", ACCENT, "-draw", "rectangle 64,285 420,289"]
    # The band at the bottom where the version line is shown.
    args += ["-fill", "#0E0F12", "-draw", f"rectangle 0,{h - 142} {w},{h}",
             "-fill", "#303440", "-draw", f"rectangle 0,{h - 143} {w},{h - 142}"]
    convert("about.png", *args, "+dither", "-colors", "128")


if __name__ == "__main__":
    logo()
    title_buttons()
    alert_icons()
    cursors()
    about()
