"""A QV-5 queryable archive as pyarrow tables, record batches, pandas and
Polars data frames, Arrow IPC stream and Feather files.

The decode runs in libqv5_arrow.so (loaded with ctypes), which hands the table
over as an Arrow C stream: pyarrow imports the buffers in place, without a
copy and without a compiled extension tied to one Python version.

Read options, accepted by every operation:
  columns  list of column references (a name of the name list, or an int
           index); None for all columns, [] for none
  where    {column: (lo, hi)} with None for an open bound, or
           {column: ("=", value)}; values are int, float, str or None
  names    list of column names; None or [] for "c0", "c1", ...
  types    {name: "int" | "double" | "float" | other (string)}

Lines that the archive keeps verbatim are not part of the table; when there
are any, reading warns (QV5NotSearchedWarning) with their count.

Set QV5_ARROW_LIB to use a library other than the one of this build.
"""
import ast
import ctypes
import json
import os
import warnings

__all__ = ["to_arrow", "to_pandas", "to_polars", "write_ipc", "write_feather", "batches",
           "schema_of", "NotQueryable", "QV5Error", "QV5NotSearchedWarning"]


class QV5NotSearchedWarning(UserWarning):
    """Some lines of the archive are stored verbatim and left out of the table."""


class NotQueryable(Exception):
    """The file is not a queryable QV-5 container."""


class QV5Error(ValueError):
    """Malformed or untrusted archive content."""


_ERRORS = {"NotQueryable": NotQueryable, "QV5Error": QV5Error, "KeyError": KeyError, "RequestRefused": ValueError,
           "JSONDecodeError": ValueError, "UnicodeDecodeError": ValueError}
_lib = None


def _library_path():
    env = os.environ.get("QV5_ARROW_LIB")
    if env:
        return env
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, "..", "..", "lib", "libqv5_arrow.so"))


def _load():
    global _lib
    if _lib is None:
        import pyarrow  # noqa: F401  (the Arrow the library links, loaded once)
        path = _library_path()
        if not os.path.exists(path):
            raise ImportError(f"the QV-5 Arrow library is missing: {path}")
        lib = ctypes.CDLL(path)
        lib.qv5_arrow_stream.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int64,
                                         ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p),
                                         ctypes.POINTER(ctypes.c_void_p)]
        lib.qv5_arrow_write.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                        ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint64),
                                        ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p)]
        lib.qv5_arrow_schema.argtypes = [ctypes.c_char_p, ctypes.c_char_p,
                                         ctypes.POINTER(ctypes.c_void_p),
                                         ctypes.POINTER(ctypes.c_void_p)]
        _lib = lib
    return _lib


_libc = ctypes.CDLL(None)
_libc.free.argtypes = [ctypes.c_void_p]


def _take_text(ptr):
    """The text of a malloc'd C string, released afterwards."""
    if not ptr.value:
        return None
    try:
        return ctypes.string_at(ptr.value).decode("utf-8", "replace")
    finally:
        _libc.free(ptr.value)


def _raise(err):
    raw = ctypes.string_at(err.value) if err.value else b"RuntimeError\nunknown failure"
    if err.value:
        _libc.free(err.value)
    kind, _, rest = raw.partition(b"\n")
    if kind.startswith(b"OSError:"):
        # errno, and the path it names: raised as Python's own open raises it.
        head = kind.decode("ascii", "replace").split(":")
        code = int(head[1])
        if len(head) > 2 and head[2] == "path":
            raise OSError(code, os.strerror(code), os.fsdecode(rest))
        raise type(OSError(code, ""))(rest.decode("utf-8", "replace"))
    kind, message = kind.decode("utf-8", "replace"), rest.decode("utf-8", "replace")
    cls = _ERRORS.get(kind)
    if cls is None:
        import builtins
        cand = getattr(builtins, kind, None)
        cls = cand if isinstance(cand, type) and issubclass(cand, Exception) else RuntimeError
    if issubclass(cls, KeyError):
        raise cls(message.strip("'"))
    raise cls(message)


def _path(p):
    """A path as the library takes it: a C string, so one that holds a NUL
    byte (which would cut it short and name another file) is refused, as
    Python's own open refuses it."""
    encoded = os.fsencode(p)
    if b"\0" in encoded:
        raise ValueError("embedded null byte")
    return encoded


def _value(v):
    if v is None:
        return None
    if isinstance(v, bool) or isinstance(v, int):
        return {"int": str(int(v))}
    if isinstance(v, float):
        return {"float": repr(v)}
    if isinstance(v, str):
        return {"str": v}
    raise TypeError(f"a predicate value must be None, an int, a float or a str, not {type(v).__name__}")


def _ref(c):
    if isinstance(c, (str, int)) and not isinstance(c, bool):
        return c
    raise TypeError(f"a column reference must be a str or an int, not {type(c).__name__}")


def _options(columns=None, where=None, names=None, types=None):
    doc = {}
    if columns is not None:
        doc["columns"] = [_ref(c) for c in columns]
    if where:
        pairs = []
        for key, pred in where.items():
            pred = tuple(pred)
            if len(pred) != 2:
                raise ValueError("a predicate is (lo, hi) or ('=', value)")
            if pred[0] == "=":
                p = {"eq": _value(pred[1])}
            else:
                p = {"range": [_value(pred[0]), _value(pred[1])]}
            pairs.append([_ref(key), p])
        doc["where"] = pairs
    if names is not None:
        doc["names"] = [str(n) for n in names]
    if types:
        doc["types"] = {str(k): str(v) for k, v in types.items()}
    return json.dumps(doc).encode()


def _stream(path, max_chunksize, options):
    import pyarrow as pa
    lib = _load()
    stream = ctypes.create_string_buffer(64)  # struct ArrowArrayStream: five pointers
    stats = ctypes.c_void_p()
    err = ctypes.c_void_p()
    if lib.qv5_arrow_stream(_path(path), options, max_chunksize, ctypes.addressof(stream),
                            ctypes.byref(stats), ctypes.byref(err)) != 0:
        _raise(err)
    reader = pa.RecordBatchReader._import_from_c(ctypes.addressof(stream))
    stats = ast.literal_eval(_take_text(stats))
    note = stats.pop("not_searched", None)
    if note:
        warnings.warn(note, QV5NotSearchedWarning, stacklevel=3)
    return reader, stats


_WHOLE = (1 << 63) - 1


def to_arrow(path, columns=None, where=None, names=None, types=None, with_stats=False):
    """The archive as one pyarrow Table; with with_stats, (table, scan statistics)."""
    reader, stats = _stream(path, _WHOLE, _options(columns, where, names, types))
    table = reader.read_all()
    return (table, stats) if with_stats else table


def to_pandas(path, columns=None, where=None, names=None, types=None):
    """The archive as a pandas DataFrame (Arrow's conversion at its defaults)."""
    return to_arrow(path, columns, where, names, types).to_pandas()


def to_polars(path, columns=None, where=None, names=None, types=None):
    """The archive as a Polars DataFrame, wrapping the Arrow buffers."""
    import polars
    return polars.from_arrow(to_arrow(path, columns, where, names, types))


def batches(path, max_chunksize=65536, columns=None, where=None, names=None, types=None):
    """Record batches of at most max_chunksize rows; nothing is decoded (and no
    error of the decode is raised) before the first batch is requested."""
    if isinstance(max_chunksize, bool) or not isinstance(max_chunksize, int):
        raise TypeError("max_chunksize must be an int")
    if max_chunksize < 1:
        raise ValueError(f"max_chunksize must be at least 1, got {max_chunksize}")
    _path(path)  # a path no file can have is refused at the call, as a bad max_chunksize is
    options = _options(columns, where, names, types)

    def gen():
        reader, _ = _stream(path, max_chunksize, options)
        yield from reader

    return gen()


def _write(fmt, path, out_path, options):
    lib = _load()
    size = ctypes.c_uint64()
    note = ctypes.c_void_p()
    err = ctypes.c_void_p()
    if lib.qv5_arrow_write(_path(path), _path(out_path), fmt, options, ctypes.byref(size),
                           ctypes.byref(note), ctypes.byref(err)) != 0:
        _raise(err)
    if note.value:
        warnings.warn(_take_text(note), QV5NotSearchedWarning, stacklevel=3)
    return size.value


def write_ipc(path, out_path, columns=None, where=None, names=None, types=None):
    """Writes an Arrow IPC stream file; returns its size in bytes."""
    return _write(b"ipc", path, out_path, _options(columns, where, names, types))


def write_feather(path, out_path, columns=None, where=None, names=None, types=None):
    """Writes a Feather file; returns its size in bytes."""
    return _write(b"feather", path, out_path, _options(columns, where, names, types))


def schema_of(path, names=None):
    """One {"name", "qv5_type", "duckdb_type"} record per column."""
    lib = _load()
    out = ctypes.c_void_p()
    err = ctypes.c_void_p()
    arg = json.dumps([str(n) for n in names]).encode() if names is not None else None
    if lib.qv5_arrow_schema(_path(path), arg, ctypes.byref(out), ctypes.byref(err)) != 0:
        _raise(err)
    return json.loads(_take_text(out))
