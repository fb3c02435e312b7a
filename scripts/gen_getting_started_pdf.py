#!/usr/bin/env python3
"""Writes resources/documents/getting_started.pdf: the one-page "Getting Started.pdf" the installer puts into
the default share folder (resource 102). Plain PDF 1.4, one page, the standard Helvetica fonts, no images.

    scripts/gen_getting_started_pdf.py [output]
"""
import os
import sys

TITLE = "Getting started with Vesku"
LINES = [
    "Vesku keeps the folders you choose the same on every computer you sign in on.",
    "",
    "Your \"My Vesku\" folder",
    "Everything you put into \"My Vesku\" in your home folder is kept in step with your",
    "other computers. This document lives there too: delete it whenever you like.",
    "",
    "Sharing a folder",
    "Open Vesku from the tray or the applications menu and choose a folder to share.",
    "Invite people by e-mail address; they see the folder once they accept.",
    "",
    "Working offline",
    "Changes made while offline are sent as soon as the computer is back online.",
    "",
    "Removing Vesku",
    "Choose \"Uninstall Quorbel Vesku\" in the applications menu. Your \"My Vesku\" folder",
    "and its files stay where they are.",
]


def escape(text):
    return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


def content():
    out = ["BT", "/F2 20 Tf", "72 740 Td", "(%s) Tj" % escape(TITLE), "/F1 11 Tf", "14 TL", "0 -30 Td"]
    for line in LINES:
        out.append("(%s) '" % escape(line) if line else "T*")
    out.append("ET")
    return ("\n".join(out) + "\n").encode("latin-1")


def build():
    stream = content()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R /F2 6 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"endstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>",
        b"<< /Title (Getting Started) /Producer (Quorbel Vesku) >>",
    ]
    pdf = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(pdf))
        pdf += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(pdf)
    pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        pdf += b"%010d 00000 n \n" % offset
    pdf += b"trailer\n<< /Size %d /Root 1 0 R /Info 7 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(pdf)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "resources", "documents",
                                                                  "getting_started.pdf")
    with open(target, "wb") as f:
        f.write(build())
