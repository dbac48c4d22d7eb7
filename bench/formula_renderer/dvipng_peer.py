#!/usr/bin/env python3
"""The same formula file through latex + dvipng, for a figure to set beside the renderer's.

    bench/formula_renderer/dvipng_peer.py [formulas.json]

One document holds every formula on a page of its own (display formulas in display style);
latex runs once and dvipng writes one transparent PNG per page, cropped tight, at the
resolution that gives the renderer's size (a 22 px font at three times its size: 66 px to the
em, which for TeX's 10 pt is 475 dpi). Prints formulas per second, CPU per formula and the
peak memory of the two programs. Needs Debian's texlive-latex-base, texlive-latex-recommended
and dvipng, which the project itself does not.
"""

import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "mixed-formulas.json")
    with open(path, encoding="utf-8") as f:
        formulas = json.load(f)
    for tool in ("latex", "dvipng"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    pages = []
    for formula in formulas:
        body = f"\\[{formula['latex']}\\]" if formula["block"] else f"${formula['latex']}$"
        pages.append(body + "\n\\newpage\n")
    document = (
        "\\documentclass{article}\n\\usepackage{amsmath,amssymb}\n\\pagestyle{empty}\n"
        "\\begin{document}\n" + "".join(pages) + "\\end{document}\n"
    )
    with tempfile.TemporaryDirectory(prefix="tw-dvipng-") as work:
        with open(os.path.join(work, "f.tex"), "w", encoding="utf-8") as f:
            f.write(document)
        started = time.monotonic()
        subprocess.run(
            ["latex", "-interaction=batchmode", "-halt-on-error", "f.tex"],
            cwd=work, check=True, stdout=subprocess.DEVNULL,
        )
        subprocess.run(
            ["dvipng", "-q", "-T", "tight", "-D", "475", "-bg", "Transparent",
             "-o", "f%03d.png", "f.dvi"],
            cwd=work, check=True, stdout=subprocess.DEVNULL,
        )
        seconds = time.monotonic() - started
        written = len([n for n in os.listdir(work) if n.endswith(".png")])
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    count = len(formulas)
    print(f"latex + dvipng: formulas: {count}, pictures: {written}")
    print(f"latex + dvipng: {seconds:.2f} s, {count / seconds:.1f} formulas/s")
    print(f"latex + dvipng: CPU per formula {1000 * (usage.ru_utime + usage.ru_stime) / count:.1f} ms,"
          f" peak RSS {usage.ru_maxrss // 1024} MiB")
    return 0 if written == count else 1


if __name__ == "__main__":
    sys.exit(main())
