"""The S3 read gateway against real S3 clients: boto3, the aws CLI, pyarrow's
S3FileSystem and curl's SigV4 signing, all with keys from the environment."""
import hashlib
import json
import os
import signal
import subprocess
import sys
import urllib.request

import pyarrow as pa
import pyarrow.fs as pafs
import pyarrow.parquet as pq
import pytest

BIN = os.environ["QV5_BIN_DIR"]
GATEWAY = os.path.join(BIN, "s3_read_gateway")
COLD = os.path.join(BIN, "parquet_cold_gateway")
AWS = os.path.join(os.path.dirname(sys.executable), "aws")
AK, SK = "AKTEST", "sk/test+secret"
NOTES_TIME = 784111777  # Sun, 06 Nov 1994 08:49:37 GMT


def original_table():
    return pa.table({"id": list(range(1000)), "name": ["n%d" % i for i in range(1000)]})


@pytest.fixture(scope="module")
def gateway(tmp_path_factory):
    root = tmp_path_factory.mktemp("s3root")
    cache = tmp_path_factory.mktemp("s3cache")
    pq.write_table(original_table(), str(root / "t.parquet"))
    r = subprocess.run([COLD, "tier", str(root)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    (root / "notes.txt").write_bytes(b"hello\n")
    os.utime(root / "notes.txt", (NOTES_TIME, NOTES_TIME))
    env = dict(os.environ, QV5_S3_ACCESS_KEY=AK, QV5_S3_SECRET_KEY=SK)
    proc = subprocess.Popen([GATEWAY, "serve", str(root), "--port", "0", "--cache", str(cache)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    first = proc.stdout.readline()
    assert first.endswith("(auth=SigV4)\n"), first + proc.stderr.read()
    proc.stdout.readline()
    url = first.split(" at ")[1].split(" ")[0]
    yield url
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=30)
    assert proc.returncode == 0
    # The engine reports each materialisation on standard output.
    assert out.endswith("\n\nstopped\n") or out == "\nstopped\n"


@pytest.fixture
def client_env():
    return dict(os.environ, AWS_ACCESS_KEY_ID=AK, AWS_SECRET_ACCESS_KEY=SK, AWS_DEFAULT_REGION="us-east-1",
                AWS_CONFIG_FILE="/dev/null", AWS_SHARED_CREDENTIALS_FILE="/dev/null")


def s3_client(url):
    boto3 = pytest.importorskip("boto3")
    from botocore.config import Config
    return boto3.client("s3", endpoint_url=url, aws_access_key_id=AK, aws_secret_access_key=SK,
                        region_name="us-east-1", config=Config(s3={"addressing_style": "path"}))


def plain_get(url):
    with urllib.request.urlopen(url) as r:
        return r.read()


def test_boto3(gateway):
    s3 = s3_client(gateway)
    listing = s3.list_objects_v2(Bucket="qv5")
    assert [o["Key"] for o in listing["Contents"]] == ["notes.txt", "t.parquet"]
    head = s3.head_object(Bucket="qv5", Key="t.parquet")
    whole = s3.get_object(Bucket="qv5", Key="t.parquet")["Body"].read()
    assert head["ContentLength"] == len(whole)
    assert head["ETag"] == '"%s"' % hashlib.md5(whole).hexdigest()
    part = s3.get_object(Bucket="qv5", Key="t.parquet", Range="bytes=-8")
    assert part["Body"].read() == whole[-8:]
    assert part["ContentRange"] == "bytes %d-%d/%d" % (len(whole) - 8, len(whole) - 1, len(whole))
    assert s3.get_bucket_location(Bucket="qv5")["LocationConstraint"] == "us-east-1"
    assert pq.read_table(pa.BufferReader(whole)).equals(original_table())


def test_aws_cli(gateway, client_env, tmp_path):
    if not os.path.exists(AWS):
        pytest.fail("the aws CLI is missing from the project venv (scripts/deps/requirements.txt)")
    ls = subprocess.run([AWS, "--endpoint-url", gateway, "s3", "ls", "s3://qv5/"], capture_output=True, text=True,
                        env=client_env)
    assert ls.returncode == 0, ls.stderr
    lines = ls.stdout.splitlines()
    assert len(lines) == 2 and lines[0].endswith("notes.txt") and lines[1].endswith("t.parquet")
    loc = subprocess.run([AWS, "--endpoint-url", gateway, "s3api", "get-bucket-location", "--bucket", "qv5"],
                         capture_output=True, text=True, env=client_env)
    assert json.loads(loc.stdout)["LocationConstraint"] == "us-east-1", loc.stderr
    out = tmp_path / "t.parquet"
    cp = subprocess.run([AWS, "--endpoint-url", gateway, "s3", "cp", "s3://qv5/t.parquet", str(out)],
                        capture_output=True, text=True, env=client_env)
    assert cp.returncode == 0, cp.stderr
    whole = s3_client(gateway).get_object(Bucket="qv5", Key="t.parquet")["Body"].read()
    assert out.read_bytes() == whole


def test_pyarrow_s3_filesystem(gateway):
    s3 = pafs.S3FileSystem(endpoint_override=gateway[len("http://"):], scheme="http", access_key=AK, secret_key=SK,
                           region="us-east-1")
    assert pq.read_table("qv5/t.parquet", filesystem=s3).equals(original_table())


def curl(url, *args, body=None):
    cmd = ["curl", "-s", *args]
    if body is not None:
        cmd += ["-d", body]
    return subprocess.run(cmd + [url], capture_output=True, text=True).stdout


def signed(*, body="", secret=SK):
    # curl signs with a payload hash it does not send unless given the header.
    return ["--aws-sigv4", "aws:amz:us-east-1:s3", "--user", "%s:%s" % (AK, secret),
            "-H", "x-amz-content-sha256: " + hashlib.sha256(body.encode()).hexdigest()]


def test_curl(gateway):
    body = '{"where": {"id": [10, 19]}, "select": ["id"]}'
    answer = json.loads(curl(gateway + "/qv5/t.parquet?select=", *signed(body=body), body=body))
    assert answer["columns"] == ["id"]
    assert answer["rows"] == [[str(i)] for i in range(10, 20)]
    assert answer["row_count"] == 10 and answer["truncated"] is False
    assert answer["stats"]["matched"] == 10 and answer["stats"]["bytes_read"] <= answer["stats"]["total_block_bytes"]
    assert "<Message>signature mismatch</Message>" in curl(gateway + "/qv5/t.parquet", *signed(secret="wrong"))
    assert "<Message>missing SigV4 Authorization header</Message>" in curl(gateway + "/qv5/t.parquet")
    stats = json.loads(plain_get(gateway + "/_qv5/stats"))
    assert stats["selects"] >= 1 and stats["select_rows"] >= 10


@pytest.fixture(scope="module")
def big_root(tmp_path_factory):
    """A root of 1,005 listed objects beside the names the listing hides."""
    root = tmp_path_factory.mktemp("s3many")
    cache = tmp_path_factory.mktemp("s3manycache")
    outside = tmp_path_factory.mktemp("s3outside")
    pq.write_table(original_table(), str(root / "t.parquet"))
    r = subprocess.run([COLD, "tier", str(root)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    for i in range(1004):
        (root / ("k%04d.txt" % i)).write_bytes(b"%d\n" % i)
    (root / ".hidden").write_bytes(b"hidden\n")
    (root / ".qv5_delta_ledger.jsonl").write_bytes(b"")
    (outside / "hostname").write_bytes(b"host secret\n")
    os.symlink(str(outside / "hostname"), str(root / "hostname"))
    env = dict(os.environ, QV5_S3_ACCESS_KEY=AK, QV5_S3_SECRET_KEY=SK)
    proc = subprocess.Popen([GATEWAY, "serve", str(root), "--port", "0", "--cache", str(cache)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    first = proc.stdout.readline()
    assert first.endswith("(auth=SigV4)\n"), first + proc.stderr.read()
    url = first.split(" at ")[1].split(" ")[0]
    yield url
    proc.send_signal(signal.SIGINT)
    proc.communicate(timeout=30)
    assert proc.returncode == 0


def test_listing_pages_reach_every_key(big_root, client_env):
    s3 = s3_client(big_root)
    keys = sorted(["k%04d.txt" % i for i in range(1004)] + ["t.parquet"])
    for config in ({}, {"PageSize": 100}):
        pages = list(s3.get_paginator("list_objects_v2").paginate(Bucket="qv5", PaginationConfig=config))
        assert [o["Key"] for p in pages for o in p["Contents"]] == keys, config
    fs = pafs.S3FileSystem(endpoint_override=big_root[len("http://"):], scheme="http", access_key=AK, secret_key=SK,
                           region="us-east-1")
    infos = fs.get_file_info(pafs.FileSelector("qv5", recursive=True))
    assert sorted(i.path for i in infos) == ["qv5/" + k for k in keys]
    if not os.path.exists(AWS):
        pytest.fail("the aws CLI is missing from the project venv (scripts/deps/requirements.txt)")
    for extra in ([], ["--page-size", "100"]):
        ls = subprocess.run([AWS, "--endpoint-url", big_root, "s3", "ls", "--recursive", "s3://qv5/", *extra],
                            capture_output=True, text=True, env=client_env)
        assert ls.returncode == 0, ls.stderr
        assert [line.split()[-1] for line in ls.stdout.splitlines()] == keys, extra


def test_hidden_names_and_unimplemented_requests(big_root):
    from botocore.exceptions import ClientError
    s3 = s3_client(big_root)
    for key in [".hidden", ".qv5_delta_ledger.jsonl", "t.parquet.qv5", "t.parquet.qv5.schema.json", "hostname"]:
        with pytest.raises(ClientError) as e:
            s3.get_object(Bucket="qv5", Key=key)
        assert e.value.response["Error"]["Code"] == "NoSuchKey", key
        with pytest.raises(ClientError) as e:
            s3.head_object(Bucket="qv5", Key=key)
        assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 404, key
    for name, args in [("get_object_tagging", dict(Key="k0001.txt")),
                       ("get_object_acl", dict(Key="k0001.txt")),
                       ("get_object", dict(Key="k0001.txt", VersionId="1")),
                       ("copy_object", dict(Key="copy.txt", CopySource={"Bucket": "qv5", "Key": "k0001.txt"})),
                       ("list_object_versions", dict())]:
        with pytest.raises(ClientError) as e:
            getattr(s3, name)(Bucket="qv5", **args)
        assert e.value.response["Error"]["Code"] == "NotImplemented", name
    # The error documents stay XML whatever bytes the key holds.
    reply = curl(big_root + "/qv5/x%00y%FF", *signed())
    assert "<Code>" in reply
    import xml.dom.minidom
    xml.dom.minidom.parseString(curl(big_root + "/qv5/a%EF%BF%BEb", *signed()).encode())


def test_conditional_reads_and_the_files_time(gateway):
    """HEAD, GET and the listing give the file's time; boto3's conditional
    reads get 304 and 412 as from S3."""
    import datetime
    from botocore.exceptions import ClientError
    s3 = s3_client(gateway)
    when = datetime.datetime.fromtimestamp(NOTES_TIME, datetime.timezone.utc)
    listed = {o["Key"]: o for o in s3.list_objects_v2(Bucket="qv5")["Contents"]}
    head = s3.head_object(Bucket="qv5", Key="notes.txt")
    assert head["LastModified"] == when == listed["notes.txt"]["LastModified"]
    assert s3.get_object(Bucket="qv5", Key="notes.txt")["LastModified"] == when
    etag = head["ETag"]
    assert etag == listed["notes.txt"]["ETag"]

    def status(call, **conditions):
        try:
            return call(Bucket="qv5", Key="notes.txt", **conditions)["ResponseMetadata"]["HTTPStatusCode"]
        except ClientError as e:
            return e.response["ResponseMetadata"]["HTTPStatusCode"]

    later = when + datetime.timedelta(seconds=1)
    earlier = when - datetime.timedelta(seconds=1)
    for call in (s3.get_object, s3.head_object):
        assert status(call, IfNoneMatch=etag) == 304
        assert status(call, IfNoneMatch='"other"') == 200
        assert status(call, IfModifiedSince=when) == 304
        assert status(call, IfModifiedSince=earlier) == 200
        assert status(call, IfMatch=etag) == 200
        assert status(call, IfMatch='"0000"') == 412
        assert status(call, IfUnmodifiedSince=earlier) == 412
        assert status(call, IfUnmodifiedSince=later) == 200
