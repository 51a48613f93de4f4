"""Pillow and the libraries its wheel carries in pillow.libs: JPEG, PNG
(zlib), WebP, TIFF (LZW through libtiff) and FreeType, each written and
read back."""
import hashlib
import io

from PIL import Image, ImageDraw, ImageFont, features

for name in ("jpg", "zlib", "webp", "libtiff", "freetype2"):
    print(name, features.check(name))
image = Image.new("RGB", (64, 48), (20, 40, 60))
draw = ImageDraw.Draw(image)
draw.ellipse((8, 8, 56, 40), fill=(200, 100, 50), outline=(255, 255, 255))
draw.text((4, 2), "Hi", font=ImageFont.load_default(size=14), fill=(0, 255, 0))
for form, options in (("PNG", {}), ("JPEG", {"quality": 80}), ("WEBP", {"lossless": True}),
                      ("TIFF", {"compression": "tiff_lzw"})):
    written = io.BytesIO()
    image.save(written, form, **options)
    again = Image.open(io.BytesIO(written.getvalue()))
    again.load()
    print(form, again.format, again.size, again.mode, hashlib.sha256(again.tobytes()).hexdigest()[:16])
