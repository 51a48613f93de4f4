"""matplotlib: the Agg backend, which it names in a string and imports at
run time, the fonts and style sheets it reads from mpl-data, a figure
rendered to pixels and to SVG."""
import hashlib
import io
import os
import tempfile

# Its font cache goes into a folder of this run.
cache = tempfile.TemporaryDirectory()
os.environ["MPLCONFIGDIR"] = cache.name
# Fonts from mpl-data alone: no fc-list, which lists the system's fonts
# (and which a bare system cannot run).
os.environ["PATH"] = ""
import matplotlib

matplotlib.use("agg")
matplotlib.rcParams["svg.hashsalt"] = "fixed"
import matplotlib.pyplot as plt

plt.style.use("ggplot")
figure, axes = plt.subplots(figsize=(3, 2), dpi=50)
axes.plot([0, 1, 2, 3], [1, 3, 2, 4], marker="o", label="tea")
axes.bar([0.5, 2.5], [2, 1], width=0.4, label="cake")
axes.set_title("Shop $\\sqrt{x^2}$")
axes.legend()
print("backend", matplotlib.get_backend().lower(), type(figure.canvas).__module__)
figure.canvas.draw()
pixels = bytes(figure.canvas.buffer_rgba())
print("pixels", figure.canvas.get_width_height(), hashlib.sha256(pixels).hexdigest()[:16])
svg = io.StringIO()
figure.savefig(svg, format="svg", metadata={"Date": None})
print("svg", svg.getvalue().count("<path"), "paths", "DejaVu" in svg.getvalue() or "glyph" in svg.getvalue())
print("font", os.path.basename(matplotlib.font_manager.findfont("DejaVu Sans")))
cache.cleanup()
