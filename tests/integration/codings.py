"""Bodies in the content codings browsers decode, as an origin sends them:
gzip and deflate from Python's own zlib, brotli and zstd from the Debian
command-line tools (scripts/install-test-deps.sh), since Python's standard
library knows neither. A Content-Encoding value lists the codings in the
order they were applied; `encode` applies them so and `decode` undoes them."""
import functools
import gzip
import shutil
import struct
import subprocess
import zlib


def _tool(arguments, data):
    if shutil.which(arguments[0]) is None:
        raise RuntimeError("%s is not installed (scripts/install-test-deps.sh)" % arguments[0])
    return subprocess.run(arguments, input=data, capture_output=True, check=True,
                          timeout=60).stdout


def gzipped(data):
    # No time in the header: the test codes the same body as the origin.
    return gzip.compress(data, mtime=0)


def raw_deflate(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()


# The tools take a while on a busy machine: a body is coded once per run, so
# that an origin that codes its bodies ahead (see `warm`) answers at once.
@functools.lru_cache(maxsize=None)
def brotli(data):
    return _tool(["brotli", "-c", "-q", "9"], data)


@functools.lru_cache(maxsize=None)
def zstd(data):
    return _tool(["zstd", "-q", "-c", "--check"], data)


_ENCODERS = {"gzip": gzipped, "x-gzip": gzipped, "deflate": zlib.compress, "br": brotli,
             "zstd": zstd, "identity": lambda data: data}
_DECODERS = {"gzip": gzip.decompress, "x-gzip": gzip.decompress, "deflate": zlib.decompress,
             "br": lambda data: _tool(["brotli", "-d", "-c"], data),
             "zstd": lambda data: _tool(["zstd", "-q", "-d", "-c"], data),
             "identity": lambda data: data}


def _words(content_encoding):
    return [word.strip().lower() for word in (content_encoding or "").split(",") if word.strip()]


def encode(content_encoding, data):
    for word in _words(content_encoding):
        data = _ENCODERS[word](data)
    return data


def decode(content_encoding, data):
    for word in reversed(_words(content_encoding)):
        data = _DECODERS[word](data)
    return data


def gzip_with_comment(comment, data):
    """A gzip member of `data` whose header carries `comment`, which decoders
    pass over: a browser that shows the body as it came shows it."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    return (b"\x1f\x8b\x08\x10\x00\x00\x00\x00\x00\x03" + comment + b"\x00"
            + packer.compress(data) + packer.flush()
            + struct.pack("<II", zlib.crc32(data), len(data)))


def zstd_after_skippable(payload, data):
    """A skippable zstd frame holding `payload`, which decoders pass over,
    then the frame of `data`."""
    return struct.pack("<II", 0x184D2A50, len(payload)) + payload + zstd(data)
