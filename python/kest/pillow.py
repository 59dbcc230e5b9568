"""A Pillow plugin for AVIF through libkest: ``import kest.pillow`` and then

    Image.open("x.avif")                      # stills and sequences: n_frames, seek(), info
    img.save("x.avif", quality=80, speed=6)   # also save_all=True, append_images=[...],
                                              # duration= (ms), loop= (0: forever), lossless=True

Opening reads the file's boxes, no pixels; a frame is decoded when its pixels are first needed.
Images come upright (the file's clean aperture, rotation and mirror applied), and the Exif in
``info["exif"]`` then says orientation 1, so ``ImageOps.exif_transpose`` leaves them alone.
Modes: 8-bit files open as L, LA, RGB or RGBA; deeper gray ones as I;16 and deeper colour ones as
8-bit RGB(A) (Pillow has no 16-bit colour mode); saving takes L, LA, RGB, RGBA and I;16 (stored
with 16 bits) and converts other modes to RGB(A).
"""

import numpy as np
from PIL import Image, ImageFile, ImageSequence

from . import Decoder, Encoder, is_avif
from ._kest import exif_orientation_offset

_EXIF_HEADER = b"Exif\x00\x00"


def _accept(prefix):
    # Pillow shows only the first bytes: any ISOBMFF file type box is taken, and _open refuses
    # those without the avif or avis brand, so that Pillow goes on to its other plugins.
    return prefix[4:8] == b"ftyp"


def _upright_exif(exif):
    """The Exif with orientation 1: the pixels handed out are already upright."""
    offset = exif_orientation_offset(exif)
    if offset is None or exif[offset] == 1:
        return exif
    patched = bytearray(exif)
    patched[offset] = 1
    return bytes(patched)


class AvifImageFile(ImageFile.ImageFile):
    format = "AVIF"
    format_description = "AVIF image (libkest)"

    def _open(self):
        head = self.fp.read(512)
        if not is_avif(head):
            raise SyntaxError("not an AVIF file")
        # A file opened by name is read by the library itself, which reads the boxes now and the
        # coded frames when they are decoded; other streams are read into memory.
        if isinstance(self.filename, str) and self.filename:
            self._kest_decoder = Decoder(self.filename)
        else:
            self.fp.seek(0)
            self._kest_decoder = Decoder(self.fp.read())
        meta = self._kest_decoder.metadata
        self._kest_durations = self._kest_decoder.durations
        gray = meta["chroma"] == "400"
        alpha = meta["alpha"]
        if gray and not alpha and meta["depth"] > 8:
            mode, depth, array_mode = "I;16", 16, "L"
        else:
            depth, array_mode = 8, ("LA" if alpha else "L") if gray else ("RGBA" if alpha else "RGB")
            mode = array_mode
        self._kest_depth = depth
        self._kest_array_mode = array_mode
        width, height = meta["width"], meta["height"]
        crop = (meta["clean_aperture"] or {}).get("crop")
        if crop:
            width, height = crop[2], crop[3]
        if meta["rotation"] in (90, 270):
            width, height = height, width
        self._set_mode(mode)
        self._size = (width, height)
        self.n_frames = max(meta["frame_count"], 1)
        self.is_animated = self.n_frames > 1
        if meta["icc"]:
            self.info["icc_profile"] = meta["icc"]
        if meta["exif"]:
            self.info["exif"] = _upright_exif(meta["exif"])
        if meta["xmp"]:
            self.info["xmp"] = meta["xmp"]
        if meta["sequence"] and meta["repetition_count"] >= -1:
            # Pillow counts plays, 0 for forever; the file counts repetitions after the first.
            self.info["loop"] = 0 if meta["repetition_count"] == -1 else meta["repetition_count"] + 1
        self._kest_frame = 0
        self._kest_loaded = -1
        self._set_duration()
        self.tile = []

    def _set_mode(self, mode):
        # Pillow 10 made mode a property over _mode.
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode
        else:
            self.mode = mode

    def _set_duration(self):
        if self.is_animated:
            self.info["duration"] = round(self._kest_durations[self._kest_frame] * 1000)

    def seek(self, frame):
        if not self._seek_check(frame):
            return
        self._kest_frame = frame
        self._set_duration()

    def tell(self):
        return self._kest_frame

    def load(self):
        if self._kest_loaded != self._kest_frame:
            pixels = self._kest_decoder.frame(self._kest_frame) if self._kest_frame != self._kest_decoder.index + 1 \
                else next(self._kest_decoder)
            pixels = self._kest_convert(pixels)
            self.im = Image.fromarray(pixels[..., 0] if pixels.shape[2] == 1 else pixels, None if self.mode == "I;16" else self.mode).im
            self._kest_loaded = self._kest_frame
        return Image.Image.load(self)

    def _kest_convert(self, pixels):
        depth = self._kest_decoder.metadata["depth"]
        if depth == self._kest_depth:
            return pixels
        if self._kest_depth == 8:
            # Stored values rounded to 8 bits.
            return ((pixels.astype(np.uint32) * 255 + ((1 << depth) - 1) // 2) // ((1 << depth) - 1)).astype(np.uint8)
        return ((pixels.astype(np.uint32) * 65535 + ((1 << depth) - 1) // 2) // ((1 << depth) - 1)).astype(np.uint16)


def _frames_to_arrays(images):
    arrays = []
    for image in images:
        if image.mode in ("I;16", "I;16L", "I;16B", "I"):
            arrays.append(np.clip(np.asarray(image, dtype=np.int64), 0, 65535).astype(np.uint16))
            continue
        if image.mode not in ("L", "LA", "RGB", "RGBA"):
            transparent = image.mode in ("PA", "La", "RGBa") or "transparency" in image.info
            image = image.convert("RGBA" if transparent else "L" if image.mode == "1" else "RGB")
        arrays.append(np.asarray(image))
    wide = [array.dtype == np.uint16 for array in arrays]
    if any(wide) and not all(wide):
        raise ValueError("cannot mix 16-bit gray frames with 8-bit ones in one AVIF file")
    return arrays, (16 if all(wide) else None)


def _save(im, fp, filename, save_all=False):
    info = im.encoderinfo
    images = [im]
    if save_all:
        images = [frame.copy() for frame in ImageSequence.Iterator(im)] + list(info.get("append_images", []))
    arrays, depth = _frames_to_arrays(images)
    duration = info.get("duration", im.info.get("duration"))
    if isinstance(duration, (list, tuple)):
        durations = [d / 1000.0 for d in duration]
    else:
        durations = [duration / 1000.0 if duration else None] * len(arrays)
    if len(durations) != len(arrays):
        raise ValueError(f"{len(durations)} durations for {len(arrays)} frames")
    loop = info.get("loop", im.info.get("loop", 0))
    exif = info.get("exif", im.info.get("exif"))
    if isinstance(exif, Image.Exif):
        exif = exif.tobytes()
    if exif and exif.startswith(_EXIF_HEADER):
        exif = exif[len(_EXIF_HEADER):]
    xmp = info.get("xmp", im.info.get("xmp"))
    if isinstance(xmp, str):
        xmp = xmp.encode("utf-8")
    options = dict(
        quality=info.get("quality"),
        speed=info.get("speed", 6),
        lossless=bool(info.get("lossless", False)),
        depth=depth or 0,
        chroma=info.get("subsampling", info.get("chroma")),
        icc=info.get("icc_profile", im.info.get("icc_profile")) or None,
        exif=exif or None,
        xmp=xmp or None,
        codec=info.get("codec", "auto"),
        threads=info.get("threads", 1),
        loop=None if loop == 0 else max(loop - 1, 0),
    )
    if depth and not options["lossless"] and options["quality"] is None:
        options["quality"] = 90
    encoder = Encoder(**options)
    for array, seconds in zip(arrays, durations):
        encoder.add(array, duration=seconds)
    fp.write(encoder.finish())


def _save_all(im, fp, filename):
    _save(im, fp, filename, save_all=True)


Image.register_open(AvifImageFile.format, AvifImageFile, _accept)
Image.register_save(AvifImageFile.format, _save)
Image.register_save_all(AvifImageFile.format, _save_all)
Image.register_extensions(AvifImageFile.format, [".avif", ".avifs"])
Image.register_mime(AvifImageFile.format, "image/avif")
