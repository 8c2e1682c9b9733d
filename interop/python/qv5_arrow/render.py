"""The data-frame targets of the qv5_arrow program: prints the pandas or
Polars rendering of an archive. Usage: render.py QV5 pandas|polars [--columns NAME ...]"""
import sys


def main(argv):
    path, target = argv[0], argv[1]
    columns = argv[3:] if len(argv) > 2 and argv[2] == "--columns" else None
    try:
        import pyarrow  # noqa: F401
    except ImportError as e:
        print(f"pyarrow is missing for {sys.executable}: {e}", file=sys.stderr)
        return 1
    try:
        import qv5_arrow
        frame = (qv5_arrow.to_polars if target == "polars" else qv5_arrow.to_pandas)(path, columns=columns)
    except Exception as e:  # every failure ends the run with its own message
        print(str(e) or type(e).__name__, file=sys.stderr)
        return 1
    print(frame)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
