"""Exits 0 when every file named decodes whole: pictures (every frame of a
GIF or WebP loop) through Pillow, videos through ffmpeg. One line per file
that fails."""
import subprocess
import sys

from PIL import Image, ImageSequence

PICTURES = (".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp")
failed = 0
for path in sys.argv[1:]:
    try:
        if path.lower().endswith(PICTURES):
            with Image.open(path) as im:
                frames = 0
                for frame in ImageSequence.Iterator(im):
                    frame.load()
                    frames += 1
            if frames == 0 or im.size[0] == 0:
                raise ValueError("no picture")
        else:
            run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", path,
                                  "-f", "null", "-"], capture_output=True, text=True, timeout=120)
            if run.returncode != 0 or run.stderr.strip():
                raise ValueError(run.stderr.strip() or f"ffmpeg ended with {run.returncode}")
            probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                    "v:0", "-show_entries", "stream=nb_read_frames", "-of",
                                    "csv=p=0", path], capture_output=True, text=True, timeout=120)
            if not probe.stdout.strip().isdigit() or int(probe.stdout) == 0:
                raise ValueError("no video frame")
    except Exception as e:  # noqa: BLE001 - any failure to decode is the answer
        print(f"{path}: does not decode: {e}")
        failed += 1
sys.exit(1 if failed else 0)
