"""soundfile: libsndfile, which the wheel carries as data (_soundfile_data)
and cffi opens by its path; sound written and read back in three formats."""
import io

import numpy
import soundfile

print(soundfile.__libsndfile_version__.split(".")[0] >= "1")
t = numpy.arange(800) / 8000.0
tone = (0.5 * numpy.sin(2 * numpy.pi * 440 * t)).astype("float32")
for form, subtype in (("WAV", "PCM_16"), ("FLAC", "PCM_24"), ("OGG", "VORBIS")):
    written = io.BytesIO()
    soundfile.write(written, tone, 8000, format=form, subtype=subtype)
    written.seek(0)
    back, rate = soundfile.read(written, dtype="float32")
    print(form, subtype, rate, back.shape, round(float(numpy.abs(back - tone).max()), 2))
print(sorted(soundfile.available_formats())[:6])
