"""qv5_watch against independent readers: the built qv5 decompresses every
container it made back to the original bytes, Python's json writes every
ledger line the same way, and hashlib recomputes every chain from "genesis"."""
import hashlib
import json
import os
import shutil
import subprocess
import time

BIN = os.environ["QV5_BIN_DIR"]
WATCH = os.path.join(BIN, "qv5_watch")
QV5 = os.path.join(BIN, "qv5")
LEDGER = ".qv5_watch_ledger.jsonl"


def fixture_tree(root):
    files = {
        "sales.csv": "id,region,amount\n" + "".join(f"{i},r{i % 5},{i * 1.25}\n" for i in range(500)),
        "events.ndjson": "".join(json.dumps({"id": i, "kind": ["a", "b"][i % 2], "v": i * 3}) + "\n"
                                 for i in range(300)),
        "caf\u00e9 menu.csv": "dish,price\n" + "".join(f"cr\u00eape {i},{i}.50\n" for i in range(200)),
        "sub/app.log": "".join(f"2024-05-01 12:{i % 60:02d}:00 INFO worker[{i % 4}] job {i} done\n"
                               for i in range(400)),
    }
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return files


def test_once_with_delete_round_trips_and_chains(tmp_path):
    fixture = tmp_path / "fixture"
    files = fixture_tree(fixture)
    watched = tmp_path / "watched"
    shutil.copytree(fixture, watched)
    old = time.time() - 30 * 86400
    for rel in files:
        os.utime(watched / rel, (old, old))

    run = subprocess.run([WATCH, str(watched), "--once", "--delete-original"], capture_output=True)
    assert run.returncode == 0, run.stderr.decode()

    for rel in files:
        assert not (watched / rel).exists(), rel
        back = tmp_path / "back"
        subprocess.run([QV5, "decompress", str(watched / (rel + ".qv5")), str(back)], check=True,
                       capture_output=True)
        assert back.read_bytes() == (fixture / rel).read_bytes(), rel
        back.unlink()

    raw = (watched / LEDGER).read_bytes()
    assert raw.endswith(b"\n")
    prev = "genesis"
    ops = []
    for line in raw.decode("ascii").split("\n")[:-1]:
        event = json.loads(line)
        assert list(event) == ["op", "detail", "prev", "chain", "at"]
        assert json.dumps(event) == line
        assert event["prev"] == prev
        text = f"{prev}|{event['op']}|{event['detail']}|{event['at']}"
        assert event["chain"] == hashlib.sha256(text.encode("utf-8")).hexdigest()
        if event["op"] == "tier":
            record = json.loads(event["detail"])
            assert json.dumps(record, sort_keys=True) == event["detail"]
            assert record["sha256"] == hashlib.sha256((fixture / record["file"]).read_bytes()).hexdigest()
        ops.append(event["op"])
        prev = event["chain"]
    assert ops == ["tier", "delete-original"] * len(files)
