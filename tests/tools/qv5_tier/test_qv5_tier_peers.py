"""qv5-tier end to end against moto's S3 server: the aws CLI puts the
objects, the built program tiers them with the real engine, boto3 and the
built qv5 check what the bucket holds afterwards."""
import base64
import gzip
import hashlib
import http.client
import http.server
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

BIN = os.environ["QV5_BIN_DIR"]
TIER = os.path.join(BIN, "qv5-tier")
QV5 = os.path.join(BIN, "qv5")
AWS = os.path.join(os.path.dirname(sys.executable), "aws")
LEDGER = ".qv5_tier_ledger.jsonl"


def moto_url():
    path = os.path.join(os.environ.get("QV5_SERVICES_DIR", ""), "moto", "services.env")
    if not os.path.exists(path):
        pytest.fail("moto is not running: run this test through ctest (fixture s3_peer)")
    for line in open(path):
        if line.startswith("QV5_MOTO_URL="):
            return line.strip().split("=", 1)[1]
    pytest.fail("no QV5_MOTO_URL in " + path)


@pytest.fixture(scope="module")
def url():
    return moto_url()


def env_with_keys():
    return dict(os.environ, AWS_ACCESS_KEY_ID="AK", AWS_SECRET_ACCESS_KEY="SK", AWS_DEFAULT_REGION="us-east-1",
                AWS_CONFIG_FILE="/dev/null", AWS_SHARED_CREDENTIALS_FILE="/dev/null")


def tier_env():
    env = dict(os.environ, QV5_TIER_ACCESS_KEY="AK", QV5_TIER_SECRET_KEY="SK", AWS_SHARED_CREDENTIALS_FILE="/dev/null")
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"):
        env.pop(name, None)
    return env


def boto(url):
    import boto3
    from botocore.config import Config
    return boto3.client("s3", endpoint_url=url, aws_access_key_id="AK", aws_secret_access_key="SK",
                        region_name="us-east-1", config=Config(s3={"addressing_style": "path"}))


def fixtures(tmp):
    csv = "id,city,temp\n" + "".join("%d,city%d,%d.%d\n" % (i, i % 13, i % 40, i % 10) for i in range(3000))
    ndjson = "".join(json.dumps({"id": i, "level": ["info", "warn"][i % 2], "msg": "event %d" % (i % 50)}) + "\n"
                     for i in range(2000))
    log = "".join("2026-12-13 10:%02d:%02d host app[%d]: request %d served in %d ms\n"
                  % (i // 60 % 60, i % 60, 100 + i % 5, i, i % 97) for i in range(3000))
    objects = {
        "data/cities.csv": csv.encode(),
        "events.ndjson": ndjson.encode(),
        "logs/app.log": log.encode(),
        "logs/old.log.gz": gzip.compress(log.encode()),
        "deep/prefix/more.csv": csv[:5000].encode(),
        "dir/my file \u00e9.csv": csv[:8000].encode(),
    }
    for i, (key, data) in enumerate(objects.items()):
        p = tmp / ("obj%d" % i)
        p.write_bytes(data)
        objects[key] = (p, data)
    return objects


def make_bucket(url, tmp, name, versioned=False):
    aws = [AWS, "--endpoint-url", url]
    subprocess.run(aws + ["s3", "mb", "s3://" + name], check=True, env=env_with_keys(), capture_output=True)
    if versioned:
        subprocess.run(aws + ["s3api", "put-bucket-versioning", "--bucket", name, "--versioning-configuration",
                              "Status=Enabled"], check=True, env=env_with_keys(), capture_output=True)
    objects = fixtures(tmp)
    for key, (path, _) in objects.items():
        subprocess.run(aws + ["s3", "cp", str(path), "s3://%s/%s" % (name, key)], check=True, env=env_with_keys(),
                       capture_output=True)
    return {k: d for k, (_, d) in objects.items()}


def run_tier(url, bucket, *extra):
    return subprocess.run([TIER, "--bucket", bucket, "--endpoint", url, "--once", "--older-than", "0"] + list(extra),
                          capture_output=True, text=True, env=tier_env(), timeout=600)


def ledger_records(s3, bucket):
    body = s3.get_object(Bucket=bucket, Key=LEDGER)["Body"].read().decode("utf-8")
    lines = body.split("\n")
    assert lines[-1] == ""
    prev = ""
    records = []
    for line in lines[:-1]:
        rec = json.loads(line)
        assert json.dumps(rec) == line
        chain = rec.pop("chain")
        assert chain == hashlib.sha256((prev + json.dumps(rec, sort_keys=True)).encode("utf-8")).hexdigest()
        prev = chain
        records.append(rec)
    return records


TIERED = sorted(["data/cities.csv", "events.ndjson", "logs/app.log", "deep/prefix/more.csv", "dir/my file \u00e9.csv"])


def test_second_run_only_skips(url, tmp_path):
    make_bucket(url, tmp_path, "e2e-keep")
    r = run_tier(url, "e2e-keep")
    assert r.returncode == 0, r.stderr
    tiered = [l for l in r.stdout.splitlines() if l.startswith("  tiered ")]
    assert sorted(l[len("  tiered "):l.rindex(": ")] for l in tiered) == TIERED
    s3 = boto(url)
    # Nothing was deleted, so nothing was reclaimed.
    assert r.stdout.endswith("== tiered 5 object(s); reclaimed 0 bytes ==\n")
    before = s3.get_object(Bucket="e2e-keep", Key=LEDGER)["Body"].read()

    again = run_tier(url, "e2e-keep", "--delete-original")
    assert again.returncode == 0, again.stderr
    lines = again.stdout.splitlines()
    assert sorted(lines[:-1]) == sorted("  skip (already tiered): " + k for k in TIERED)
    assert lines[-1] == "== tiered 0 object(s); reclaimed 0 bytes =="
    assert s3.get_object(Bucket="e2e-keep", Key=LEDGER)["Body"].read() == before
    keys = [o["Key"] for o in s3.list_objects_v2(Bucket="e2e-keep")["Contents"]]
    assert all(k in keys for k in TIERED)  # nothing was deleted


def test_delete_original_round_trips(url, tmp_path):
    originals = make_bucket(url, tmp_path, "e2e-delete")
    r = run_tier(url, "e2e-delete", "--delete-original")
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("  integrity: SHA-256 verified (decode == original)\n") == 5
    assert r.stdout.count("  [original deleted]\n") == 5
    s3 = boto(url)
    keys = sorted(o["Key"] for o in s3.list_objects_v2(Bucket="e2e-delete")["Contents"])
    assert keys == sorted([LEDGER, "logs/old.log.gz"] + [k + ".qv5" for k in TIERED])

    for key in TIERED:
        archive = tmp_path / "a.qv5"
        out = tmp_path / "a.out"
        archive.write_bytes(s3.get_object(Bucket="e2e-delete", Key=key + ".qv5")["Body"].read())
        d = subprocess.run([QV5, "decompress", str(archive), str(out)], capture_output=True, text=True)
        assert d.returncode == 0, d.stderr
        assert out.read_bytes() == originals[key], key
        out.unlink()

    records = ledger_records(s3, "e2e-delete")
    assert sorted(r["key"] for r in records) == TIERED
    for rec in records:
        assert list(rec) == ["key", "qv5_key", "action", "orig_bytes", "compressed_bytes", "ratio", "sha256",
                             "source_etag", "codec", "ts", "archive_etag", "original_deleted"]
        assert rec["source_etag"].strip('"') == hashlib.md5(originals[rec["key"]]).hexdigest()
        # The ETag the store gives the archive it keeps: what names it as the agent's own.
        assert rec["archive_etag"] == s3.head_object(Bucket="e2e-delete", Key=rec["qv5_key"])["ETag"]
        assert rec["sha256"] == hashlib.sha256(originals[rec["key"]]).hexdigest()
        assert rec["orig_bytes"] == len(originals[rec["key"]])
        assert rec["ratio"] == round(rec["orig_bytes"] / max(rec["compressed_bytes"], 1), 2)


def test_loop_reports_scan_errors_until_terminated(url):
    p = subprocess.Popen([TIER, "--bucket", "e2e-none", "--endpoint", url, "--interval", "1"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=tier_env())
    try:
        first = p.stderr.readline()
        second = p.stderr.readline()
    finally:
        p.send_signal(signal.SIGTERM)
        out, rest = p.communicate(timeout=30)
    # The scan's first request, the lock of its prefix, meets the missing bucket.
    assert first == second == ("scan error: PutObject e2e-none/.qv5_tier_locks/prefix-: 404 NoSuchBucket: The "
                               "specified bucket does not exist\n")
    assert p.returncode == -signal.SIGTERM
    assert out == ""


class Relay:
    """Passes every request on to moto unchanged (moto checks no signature)
    and runs `before(method, path)` ahead of each: a window between the
    agent's requests that a test can fill. A `before` that returns (status,
    body) answers the request so instead, as a store refusing it would."""

    def __init__(self, target, before):
        up = urllib.parse.urlsplit(target)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def relay(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else None
                answer = before(self.command, urllib.parse.unquote(self.path.split("?")[0]))
                if answer:
                    self.send_response(answer[0])
                    self.send_header("Content-Type", "application/xml")
                    self.send_header("Content-Length", str(len(answer[1])))
                    self.end_headers()
                    self.wfile.write(answer[1])
                    return
                conn = http.client.HTTPConnection(up.hostname, up.port, timeout=120)
                conn.request(self.command, self.path, body=body, headers=dict(self.headers.items()))
                resp = conn.getresponse()
                data = resp.read()
                self.send_response(resp.status, resp.reason)
                for name, value in resp.getheaders():
                    if name.lower() not in ("transfer-encoding", "connection", "content-length", "date", "server"):
                        self.send_header(name, value)
                length = resp.getheader("Content-Length") if self.command == "HEAD" else str(len(data))
                self.send_header("Content-Length", length or "0")
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)
                conn.close()

            do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = relay

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


REWRITTEN = "logs/app.log"


# The original goes as exactly the version that was read and verified: every
# version of it on a versioned bucket (no delete marker left in its place),
# never a version written after the agent's check (put here between its HEAD
# of the original and its delete): on an unversioned bucket that one is kept
# and named, status 2. "reclaimed" adds up what the deletions freed.
@pytest.mark.parametrize("versioned,in_window", [(True, False), (False, True), (True, True)],
                         ids=["versioned", "unversioned, new version in the window",
                              "versioned, new version in the window"])
def test_delete_original_removes_the_version_read(url, tmp_path, versioned, in_window):
    name = "e2e-ver-%d-%d" % (versioned, in_window)
    originals = make_bucket(url, tmp_path, name, versioned)
    s3 = boto(url)
    read = {k: s3.head_object(Bucket=name, Key=k).get("VersionId") for k in TIERED}
    new = b"rewritten while the agent worked\n"
    done = []

    def before(method, path):
        if in_window and method == "DELETE" and path == "/%s/%s" % (name, REWRITTEN) and not done:
            done.append(s3.put_object(Bucket=name, Key=REWRITTEN, Body=new)["ETag"])

    with Relay(url, before) as relay:
        r = run_tier(relay.url, name, "--delete-original")
    kept = in_window and not versioned
    assert r.returncode == (2 if kept else 0), r.stdout + r.stderr
    assert len(done) == (1 if in_window else 0)
    records = [x for x in ledger_records(s3, name) if x["action"] == "tiered"]
    assert sorted(x["key"] for x in records) == TIERED
    for rec in records:
        assert rec.get("source_version_id") == read[rec["key"]]
    if kept:
        # The store refused the delete under If-Match: its own words say why.
        assert ("  !! original KEPT: %s (S3Error: DeleteObject %s/%s: 412 PreconditionFailed: At least one of the "
                "pre-conditions you specified did not hold)\n" % (REWRITTEN, name, REWRITTEN)) in r.stdout, r.stdout
        assert r.stderr.endswith("1 object(s) failed, each named above with its reason: %s\n" % REWRITTEN)
        assert ledger_records(s3, name)[-1]["action"] == "original_kept"
    freed = sum(x["orig_bytes"] - x["compressed_bytes"] for x in records if not (kept and x["key"] == REWRITTEN))
    summary = r.stdout.splitlines()[-1]
    assert re.fullmatch(r"== tiered 5 object\(s\); %sreclaimed ([0-9,]+) bytes ==" %
                        ("1 object\\(s\\) failed; " if kept else ""), summary), summary
    assert int(summary.rsplit("reclaimed ", 1)[1].split(" ")[0].replace(",", "")) == freed

    listing = s3.list_object_versions(Bucket=name)
    assert [m["Key"] for m in listing.get("DeleteMarkers", [])] == []
    stored = sorted((v["Key"], v["Size"]) for v in listing["Versions"]
                    if not v["Key"].endswith(".qv5") and v["Key"] != LEDGER)
    want = [("logs/old.log.gz", len(originals["logs/old.log.gz"]))]
    if in_window:
        want.append((REWRITTEN, len(new)))
    assert stored == sorted(want)
    if in_window:
        assert s3.get_object(Bucket=name, Key=REWRITTEN)["Body"].read() == new


# A delete the store refused is asked again by the next run with
# --delete-original: the original goes while it is the version tiered, and
# a version written since (the same bytes again, on a versioned bucket) is
# named on every such run, status 2. A run without --delete-original leaves
# it and ends with status 0.
@pytest.mark.parametrize("versioned,rewritten", [(False, False), (True, False), (True, True)],
                         ids=["unversioned", "versioned", "versioned, the same bytes written again"])
def test_a_refused_delete_is_asked_again(url, tmp_path, versioned, rewritten):
    name = "e2e-again-%d-%d" % (versioned, rewritten)
    originals = make_bucket(url, tmp_path, name, versioned)
    s3 = boto(url)
    denied = b"<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"

    def before(method, path):
        if method == "DELETE" and path == "/%s/%s" % (name, REWRITTEN):
            return 403, denied
        return None

    with Relay(url, before) as relay:
        r = run_tier(relay.url, name, "--delete-original")
    assert r.returncode == 2, r.stdout + r.stderr
    assert "  !! original KEPT: %s (" % REWRITTEN in r.stdout
    if rewritten:
        s3.put_object(Bucket=name, Key=REWRITTEN, Body=originals[REWRITTEN])

    r = run_tier(url, name)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == ["  skip (already tiered): %s" % REWRITTEN,
                                     "== tiered 0 object(s); reclaimed 0 bytes =="]
    tiered = [x for x in ledger_records(s3, name) if x["key"] == REWRITTEN and x["action"] == "tiered"][0]
    freed = "{:,}".format(tiered["orig_bytes"] - tiered["compressed_bytes"])
    for _ in range(2):
        r = run_tier(url, name, "--delete-original")
        if rewritten:
            assert r.returncode == 2, r.stdout + r.stderr
            assert r.stdout.splitlines() == ["  !! original KEPT: %s (changed since it was tiered)" % REWRITTEN,
                                             "== tiered 0 object(s); 1 object(s) failed; reclaimed 0 bytes =="]
            assert r.stderr.endswith("1 object(s) failed, each named above with its reason: %s\n" % REWRITTEN)
        else:
            assert r.returncode == 0, r.stdout + r.stderr
            # The archive is read back and decoded before the original goes:
            # the engine's two lines come first.
            lines = r.stdout.splitlines()
            assert lines[0].startswith("[") and "] decompressed -> " in lines[0], lines
            assert lines[1] == "  integrity: SHA-256 verified (decode == original)", lines
            assert lines[2:] == ["  finished: %s  [original deleted]" % REWRITTEN,
                                 "== tiered 0 object(s); reclaimed %s bytes ==" % freed]
            break

    listing = s3.list_object_versions(Bucket=name)
    assert [m["Key"] for m in listing.get("DeleteMarkers", [])] == []
    stored = [v["Size"] for v in listing.get("Versions", []) if v["Key"] == REWRITTEN]
    assert stored == ([len(originals[REWRITTEN])] * 2 if rewritten else [])
    last = [x for x in ledger_records(s3, name) if x["key"] == REWRITTEN][-1]
    assert last["action"] == ("original_kept" if rewritten else "tiered")
    if not rewritten:
        assert last["original_deleted"] is True
        assert last.get("source_version_id") == tiered.get("source_version_id")


# A key with older versions on a versioned bucket: the version tiered goes,
# and no reader of the key gets the bytes of an older one afterwards (the
# key reads as gone); the older versions stay stored and the run says so;
# "reclaimed" counts the version tiered alone, and a rerun says nothing
# untrue about the key.
@pytest.mark.parametrize("older", [1, 2], ids=["an older version", "two older versions"])
def test_older_versions_never_become_current(url, tmp_path, older):
    name = "e2e-older-%d" % older
    s3 = boto(url)
    s3.create_bucket(Bucket=name)
    s3.put_bucket_versioning(Bucket=name, VersioningConfiguration={"Status": "Enabled"})
    olds = [("".join("2026-12-0%d 10:00:%02d INFO old line %d\n" % (n + 1, i % 60, i) for i in range(2000))).encode()
            for n in range(older)]
    for data in olds:
        s3.put_object(Bucket=name, Key="logs/f0.log", Body=data)
    new = "".join("2026-12-09 11:00:%02d INFO service request id=%d took %d ms\n" % (i % 60, i, i % 97)
                  for i in range(2000)).encode()
    s3.put_object(Bucket=name, Key="logs/f0.log", Body=new)

    r = run_tier(url, name, "--delete-original")
    assert r.returncode == 0, r.stdout + r.stderr
    kept = sum(len(d) for d in olds)
    assert ("  [original deleted; %d older version(s) still stored (%s bytes), hidden by a delete marker]\n"
            % (older, format(kept, ","))) in r.stdout, r.stdout
    [rec] = [x for x in ledger_records(s3, name) if x["action"] == "tiered"]
    summary = r.stdout.splitlines()[-1]
    assert summary == ("== tiered 1 object(s); reclaimed %s bytes; %d older version(s) of the originals still "
                       "stored (%s bytes) ==" % (format(rec["orig_bytes"] - rec["compressed_bytes"], ","), older,
                                                  format(kept, ","))), summary
    with pytest.raises(s3.exceptions.NoSuchKey):
        s3.get_object(Bucket=name, Key="logs/f0.log")
    archive = tmp_path / "a.qv5"
    out = tmp_path / "a.out"
    archive.write_bytes(s3.get_object(Bucket=name, Key="logs/f0.log.qv5")["Body"].read())
    d = subprocess.run([QV5, "decompress", str(archive), str(out)], capture_output=True, text=True)
    assert d.returncode == 0, d.stderr
    assert out.read_bytes() == new
    listing = s3.list_object_versions(Bucket=name, Prefix="logs/f0.log")
    assert sorted(v["Size"] for v in listing["Versions"] if v["Key"] == "logs/f0.log") == sorted(len(d) for d in olds)

    r = run_tier(url, name, "--delete-original")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == "== tiered 0 object(s); reclaimed 0 bytes ==\n", r.stdout


# A bucket with Object Lock on and a default retention takes no upload
# without a checksum: the agent's carry one, so every object is tiered and
# its archive decodes to it. With --delete-original the retention holds the
# version read, the store refuses its delete: each original stays, named
# with the store's code and message, status 2.
@pytest.mark.parametrize("delete", [False, True], ids=["keep", "--delete-original"])
def test_object_lock_bucket(url, tmp_path, delete):
    name = "e2e-lock-%d" % delete
    s3 = boto(url)
    s3.create_bucket(Bucket=name, ObjectLockEnabledForBucket=True)
    s3.put_object_lock_configuration(Bucket=name, ObjectLockConfiguration={
        "ObjectLockEnabled": "Enabled", "Rule": {"DefaultRetention": {"Mode": "GOVERNANCE", "Days": 1}}})
    originals = {k: d for k, (_, d) in fixtures(tmp_path).items()}
    for key, data in originals.items():
        s3.put_object(Bucket=name, Key=key, Body=data, ChecksumAlgorithm="SHA256")

    r = run_tier(url, name, *(["--delete-original"] if delete else []))
    assert r.returncode == (2 if delete else 0), r.stdout + r.stderr
    tiered = [l for l in r.stdout.splitlines() if l.startswith("  tiered ")]
    assert sorted(l[len("  tiered "):l.rindex(": ")] for l in tiered) == TIERED
    if delete:
        for key in TIERED:
            assert ("  !! original KEPT: %s (S3Error: DeleteObject %s/%s: 403 AccessDenied: Access Denied)\n"
                    % (key, name, key)) in r.stdout, r.stdout
        assert r.stdout.endswith("== tiered 5 object(s); 5 object(s) failed; reclaimed 0 bytes ==\n"), r.stdout
        assert "5 object(s) failed, each named above with its reason: " in r.stderr
    else:
        assert r.stdout.endswith("== tiered 5 object(s); reclaimed 0 bytes ==\n"), r.stdout
    for key in TIERED:
        assert s3.get_object(Bucket=name, Key=key)["Body"].read() == originals[key]
        archive = tmp_path / "a.qv5"
        out = tmp_path / "a.out"
        got = s3.get_object(Bucket=name, Key=key + ".qv5", ChecksumMode="ENABLED")
        archive.write_bytes(got["Body"].read())
        assert got["ChecksumSHA256"] == base64.b64encode(hashlib.sha256(archive.read_bytes()).digest()).decode()
        d = subprocess.run([QV5, "decompress", str(archive), str(out)], capture_output=True, text=True)
        assert d.returncode == 0, d.stderr
        assert out.read_bytes() == originals[key], key
        out.unlink()
    records = ledger_records(s3, name)
    assert sorted(x["key"] for x in records if x["action"] == "tiered") == TIERED
    assert sorted(x["key"] for x in records if x["action"] == "original_kept") == (TIERED if delete else [])
