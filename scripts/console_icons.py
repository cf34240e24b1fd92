#!/usr/bin/python3
"""Draws the console's pictures into console/resources/console/.

    /usr/bin/python3 scripts/console_icons.py   (Debian's python3-selenium)

The drawings are the SVG texts below; headless Chromium (through
python3-selenium, as the browser tests use it) rasterises them. The panel
icons become 48x48 PNG files in icons/, the list buttons 16x16 GIF files
(GIF keeps one transparent colour: pixels more than half covered are
blended over white, the others are transparent). Run it again after
changing a drawing and commit the pictures it writes.
"""
import base64
import os
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "console", "resources", "console")

WHITE = 'fill="none" stroke="#fff" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"'


def tile(colour, inside):
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 0 48 48">'
            '<rect x="2" y="2" width="44" height="44" rx="9" fill="%s"/><g %s>%s</g></svg>' % (colour, WHITE, inside))


def text(x, y, size, words):
    return ('<text x="%d" y="%d" font-family="DejaVu Sans, sans-serif" font-weight="bold" font-size="%d" fill="#fff" '
            'stroke="none" text-anchor="middle">%s</text>' % (x, y, size, words))


GEAR = ('<circle cx="24" cy="24" r="12" stroke-width="7" stroke-dasharray="4.7 4.7" stroke-linecap="butt"/>'
        '<circle cx="24" cy="24" r="9" stroke-width="3"/><circle cx="24" cy="24" r="3" fill="#fff"/>')
PAGE = '<path d="M14 9h14l7 7v23H14z"/><path d="M28 9v7h7"/>'
FOLDER = '<path d="M9 15h10l3 3h17v19H9z"/>'
SHIELD = '<path d="M24 8l13 5v9c0 9-6 15-13 18-7-3-13-9-13-18v-9z"/>'
BARS = '<path d="M10 38h28"/><path d="M15 34V24M24 34V13M33 34V19" stroke-width="5"/>'

# Server-wide pages are blue, the console grey-blue, a host's pages take a
# colour by kind: files green, people and access red, scripts purple,
# traffic orange, records teal.
PANEL = {
    "server": tile("#2f6fb5", '<rect x="11" y="10" width="26" height="8" rx="2"/><rect x="11" y="20" width="26" '
                   'height="8" rx="2"/><rect x="11" y="30" width="26" height="8" rx="2"/>'
                   '<path d="M16 14h.1M16 24h.1M16 34h.1" stroke-width="4"/>'),
    "certificates": tile("#b5842f", '<rect x="9" y="10" width="30" height="21" rx="2"/><path d="M14 16h14M14 21h9"/>'
                         '<circle cx="31" cy="29" r="5" fill="#fff"/><path d="M28 33l-2 7 5-2 5 2-2-7"/>'),
    "console": tile("#4a5a6e", '<rect x="8" y="10" width="32" height="22" rx="2"/><path d="M14 17l5 4-5 4M22 26h7"/>'
                    '<path d="M18 38h12M24 32v6"/>'),
    "stats": tile("#2f8fb5", BARS),
    "activity": tile("#2f8fb5", '<path d="M7 26h8l4-10 6 18 5-12 3 4h8"/>'),
    "help": tile("#6d7f95", '<circle cx="24" cy="24" r="15"/>' + text(24, 32, 22, "?")),
    "about": tile("#6d7f95", '<circle cx="24" cy="24" r="15"/>' + text(24, 32, 22, "i")),
    "parameters": tile("#2f6fb5", GEAR),
    "mimetypes": tile("#2f6fb5", PAGE + text(24, 33, 10, "MIME")),
    "throttle": tile("#d9822b", '<path d="M11 32a13 13 0 1 1 26 0"/><path d="M24 32l7-9" stroke-width="3.5"/>'
                     '<circle cx="24" cy="32" r="2.5" fill="#fff"/>'),
    "antihack": tile("#c0392b", SHIELD + '<path d="M19 19l10 10M29 19L19 29"/>'),
    "log": tile("#16a085", '<rect x="12" y="8" width="24" height="32" rx="2"/><path d="M17 15h14M17 21h14M17 27h14'
                'M17 33h8"/>'),
    "credentials": tile("#c0392b", '<circle cx="17" cy="24" r="7"/><path d="M24 24h15M34 24v6M39 24v5"/>'),
    "language": tile("#4a5a6e", '<path d="M9 11h30v20H22l-8 7v-7H9z"/>' + text(24, 27, 14, "Aa")),
    "ipcontrol": tile("#c0392b", SHIELD + text(24, 29, 13, "IP")),
    "general": tile("#27ae60", '<path d="M10 14h28M10 24h28M10 34h28"/><circle cx="17" cy="14" r="3.5" fill="#fff"/>'
                    '<circle cx="31" cy="24" r="3.5" fill="#fff"/><circle cx="22" cy="34" r="3.5" fill="#fff"/>'),
    "indexes": tile("#27ae60", PAGE + '<path d="M18 30l6-6 6 6M20 28v6h8v-6"/>'),
    "dirlist": tile("#27ae60", FOLDER + '<path d="M15 25h18M15 31h12"/>'),
    "aliases": tile("#27ae60", '<path d="M7 13h8l2 2h8v11H7z"/><path d="M23 26h8l2 2h8v11H23z"/>'
                    '<path d="M13 30v5h6M16 32l3 3-3 3" stroke-width="2.5"/>'),
    "ug": tile("#c0392b", '<circle cx="18" cy="18" r="5"/><path d="M9 36c0-7 4-10 9-10s9 3 9 10"/>'
               '<circle cx="32" cy="16" r="4"/><path d="M29 24c6 0 10 3 10 10"/>'),
    "ssi": tile("#8e44ad", PAGE + text(24, 33, 13, "#")),
    "customerrors": tile("#d35400", '<path d="M24 9l16 28H8z"/><path d="M24 19v8"/><path d="M24 32h.1" '
                         'stroke-width="4"/>'),
    "scripting": tile("#8e44ad", '<path d="M17 15l-8 9 8 9M31 15l8 9-8 9M27 12l-6 24"/>'),
    "ac": tile("#c0392b", '<rect x="12" y="22" width="24" height="17" rx="3"/><path d="M17 22v-5a7 7 0 0 1 14 0v5"/>'
               '<path d="M24 29v4"/>'),
    "urlrewrite": tile("#8e44ad", '<path d="M10 16h18a8 8 0 0 1 0 16H14"/><path d="M19 27l-6 5 6 5"/>'),
    "compress": tile("#d9822b", '<path d="M24 7v10M19 12l5 5 5-5M24 41V31M19 36l5-5 5 5M10 24h28"/>'),
    "revproxy": tile("#d9822b", '<rect x="7" y="17" width="10" height="14" rx="2"/><rect x="31" y="17" width="10" '
                     'height="14" rx="2"/><path d="M20 21h9M26 18l3 3-3 3M28 28h-9M22 25l-3 3 3 3" '
                     'stroke-width="2.5"/>'),
    "resdnld": tile("#d9822b", '<path d="M24 8v18M17 19l7 7 7-7M10 30v8h28v-8"/>'),
    "antileech": tile("#c0392b", '<path d="M21 17l3-3a6 6 0 0 1 9 9l-3 3M27 31l-3 3a6 6 0 0 1-9-9l3-3"/>'
                      '<path d="M12 12l24 24" stroke="#fdd"/>'),
}

# List buttons: dark strokes on a transparent ground.
def small(inside, colour="#2c3e50"):
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16"><g fill="none" '
            'stroke="%s" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">%s</g></svg>' % (colour, inside))


LIST = {
    "edit": small('<path d="M3 13l1-4 7-7 3 3-7 7z"/><path d="M9 4l3 3"/>', "#1f5fa8"),
    "delete": small('<path d="M4 4l8 8M12 4l-8 8"/>', "#c0392b"),
    "up": small('<path d="M8 13V3M4 7l4-4 4 4"/>'),
    "down": small('<path d="M8 3v10M4 9l4 4 4-4"/>'),
    "first": small('<path d="M3 2h10M8 14V5M4 9l4-4 4 4"/>'),
    "last": small('<path d="M3 14h10M8 2v9M4 7l4 4 4-4"/>'),
}

RENDER = """
const [svg, width, height, done] = arguments;
const picture = new Image();
picture.onload = () => {
  const canvas = document.createElement('canvas');
  canvas.width = width; canvas.height = height;
  const context = canvas.getContext('2d');
  context.drawImage(picture, 0, 0, width, height);
  done([canvas.toDataURL('image/png'), Array.from(context.getImageData(0, 0, width, height).data)]);
};
picture.onerror = () => done(null);
picture.src = 'data:image/svg+xml;base64,' + btoa(svg);
"""


def lzw_without_growth(indices):
    """GIF image data with 8-bit codes: a clear code before the table would
    widen the codes, so every code stays 9 bits (valid for any decoder)."""
    clear, end = 256, 257
    codes, since_clear = [clear], 0
    for index in indices:
        if since_clear == 254:
            codes.append(clear)
            since_clear = 0
        codes.append(index)
        since_clear += 1
    codes.append(end)
    bits, count, out = 0, 0, bytearray()
    for code in codes:
        bits |= code << count
        count += 9
        while count >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            count -= 8
    if count:
        out.append(bits & 0xFF)
    blocks = bytearray([8])
    for start in range(0, len(out), 255):
        piece = out[start:start + 255]
        blocks += bytes([len(piece)]) + piece
    return bytes(blocks + b"\x00")


def gif(width, height, rgba):
    palette, indices = [(255, 255, 255)], []
    for at in range(0, len(rgba), 4):
        red, green, blue, alpha = rgba[at:at + 4]
        if alpha < 128:
            indices.append(0)
            continue
        colour = tuple((value * alpha + 255 * (255 - alpha)) // 255 >> 3 << 3 for value in (red, green, blue))
        if colour not in palette:
            palette.append(colour)
        indices.append(palette.index(colour))
    if len(palette) > 256:
        raise ValueError("too many colours")
    palette += [(0, 0, 0)] * (256 - len(palette))
    head = b"GIF89a" + width.to_bytes(2, "little") + height.to_bytes(2, "little") + bytes([0xF7, 0, 0])
    table = b"".join(bytes(colour) for colour in palette)
    transparency = b"\x21\xF9\x04\x01\x00\x00\x00\x00"
    image = b"\x2C" + bytes(4) + width.to_bytes(2, "little") + height.to_bytes(2, "little") + b"\x00"
    return head + table + transparency + image + lzw_without_growth(indices) + b"\x3B"


def main():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get("about:blank")
        for name, svg in PANEL.items():
            png, _ = driver.execute_async_script(RENDER, svg, 48, 48)
            with open(os.path.join(OUT, "icons", name + ".png"), "wb") as out:
                out.write(base64.b64decode(png.split(",", 1)[1]))
        for name, svg in LIST.items():
            _, rgba = driver.execute_async_script(RENDER, svg, 16, 16)
            with open(os.path.join(OUT, name + ".gif"), "wb") as out:
                out.write(gif(16, 16, rgba))
    finally:
        driver.quit()
    print("wrote %d panel icons and %d list buttons" % (len(PANEL), len(LIST)))


if __name__ == "__main__":
    sys.exit(main())
