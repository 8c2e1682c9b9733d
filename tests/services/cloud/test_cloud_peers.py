"""The object store service against real S3 clients: boto3, the aws CLI and
curl's SigV4 signing, with keys from the environment."""
import hashlib
import os
import signal
import socket
import subprocess
import sys
import threading

import pytest

BIN = os.environ["QV5_BIN_DIR"]
SOURCE = os.environ["QV5_SOURCE_DIR"]
CLOUD = os.path.join(BIN, "qv5_cloud")
AWS = os.path.join(os.path.dirname(sys.executable), "aws")
AK, SK = "AKTEST", "sk/test+secret"
EMPTY_SHA = hashlib.sha256(b"").hexdigest()


def start_store(root, scratch, keys=True):
    """A store serving `root`, its URL, and a stop() that checks it ended well."""
    env = dict(os.environ, TMPDIR=str(scratch))
    for name in ("QV5_CLOUD_TOKEN", "QV5_CLOUD_ACCESS_KEY", "QV5_CLOUD_SECRET_KEY"):
        env.pop(name, None)
    if keys:
        env.update(QV5_CLOUD_ACCESS_KEY=AK, QV5_CLOUD_SECRET_KEY=SK)
    proc = subprocess.Popen([CLOUD, "serve", str(root), "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    first = proc.stdout.readline()
    banner = "(S3 auth=SigV4, SQL auth=OFF)" if keys else "(S3 auth=OFF (loopback only), SQL auth=OFF)"
    assert banner in first, first + proc.stderr.read()
    # Reads report on standard output: keep draining it.
    lines = []
    drain = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
    drain.start()
    url = first.split(" at ")[1].split(" ")[0]

    def stop():
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=30)
        drain.join(timeout=30)
        assert proc.returncode == 0
        assert lines[-2:] == ["\n", "stopped\n"]
        assert os.listdir(scratch) == []

    return url, stop


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    root = tmp_path_factory.mktemp("cloudroot")
    url, stop = start_store(root, tmp_path_factory.mktemp("cloudtmp"))
    yield url, root
    stop()


def s3_client(url):
    boto3 = pytest.importorskip("boto3")
    from botocore.config import Config
    return boto3.client("s3", endpoint_url=url, aws_access_key_id=AK, aws_secret_access_key=SK,
                        region_name="us-east-1", config=Config(s3={"addressing_style": "path"}))


def error_code(excinfo):
    return excinfo.value.response["Error"]["Code"]


def test_boto3(service):
    from botocore.exceptions import ClientError
    url, root = service
    s3 = s3_client(url)
    small = b"id,name\n1,alpha\n2,beta\n"
    with open(os.path.join(SOURCE, "samples", "sshd.log"), "rb") as f:
        log = f.read()
    noise = os.urandom(3 * 1024 * 1024)
    for key, body in [("b/small.csv", small), ("b/sshd.log", log), ("b/noise.bin", noise)]:
        put = s3.put_object(Bucket="qv5", Key=key, Body=body)
        etag = '"%s"' % hashlib.sha256(body).hexdigest()[:32]
        assert put["ETag"] == etag
        assert s3.get_object(Bucket="qv5", Key=key)["Body"].read() == body
        head = s3.head_object(Bucket="qv5", Key=key)
        assert head["ETag"] == etag and head["ContentLength"] == len(body)
    # The store keeps containers and sidecars, never the upload.
    assert sorted(os.listdir(root / "b")) == sorted(
        n + s for n in ["small.csv", "sshd.log", "noise.bin"] for s in [".qv5", ".qv5meta"])

    for rng, expected, content_range in [("bytes=0-0", small[:1], "bytes 0-0/%d" % len(small)),
                                         ("bytes=-5", small[-5:], "bytes %d-%d/%d" % (len(small) - 5, len(small) - 1,
                                                                                      len(small))),
                                         ("bytes=20-999", small[20:], "bytes 20-%d/%d" % (len(small) - 1,
                                                                                         len(small)))]:
        part = s3.get_object(Bucket="qv5", Key="b/small.csv", Range=rng)
        assert part["Body"].read() == expected and part["ContentRange"] == content_range
    with pytest.raises(ClientError) as e:
        s3.get_object(Bucket="qv5", Key="b/small.csv", Range="bytes=%d-" % len(small))
    assert error_code(e) == "InvalidRange"

    page = s3.list_objects_v2(Bucket="qv5", Prefix="b/", MaxKeys=2)
    assert page["KeyCount"] == 2 and page["IsTruncated"] is True
    assert [o["Key"] for o in page["Contents"]] == ["b/noise.bin", "b/small.csv"]
    assert [o["Size"] for o in page["Contents"]] == [len(noise), len(small)]
    whole = s3.list_objects_v2(Bucket="qv5", Prefix="b/s")
    assert whole["KeyCount"] == 2 and whole["IsTruncated"] is False

    assert s3.get_bucket_location(Bucket="qv5")["LocationConstraint"] == "us-east-1"
    s3.delete_object(Bucket="qv5", Key="b/small.csv")
    with pytest.raises(ClientError) as e:
        s3.get_object(Bucket="qv5", Key="b/small.csv")
    assert error_code(e) == "NoSuchKey"


def test_aws_cli(service, tmp_path):
    if not os.path.exists(AWS):
        pytest.fail("the aws CLI is missing from the project venv (scripts/deps/requirements.txt)")
    url, _ = service
    config = tmp_path / "config"
    # Above its threshold the CLI uploads in parts, which this store does not take.
    config.write_text("[default]\ns3 =\n  multipart_threshold = 1GB\n")
    env = dict(os.environ, AWS_ACCESS_KEY_ID=AK, AWS_SECRET_ACCESS_KEY=SK, AWS_DEFAULT_REGION="us-east-1",
               AWS_CONFIG_FILE=str(config), AWS_SHARED_CREDENTIALS_FILE="/dev/null")
    big = tmp_path / "big.log"
    with open(os.path.join(SOURCE, "samples", "sshd.log"), "rb") as f:
        log = f.read()
    big.write_bytes(log * (10 * 1024 * 1024 // len(log) + 1))

    def aws(*args):
        r = subprocess.run([AWS, "--endpoint-url", url, *args], capture_output=True, text=True, env=env)
        assert r.returncode == 0, r.stderr
        return r.stdout

    aws("s3", "cp", str(big), "s3://qv5/cli/big.log")
    back = tmp_path / "back.log"
    aws("s3", "cp", "s3://qv5/cli/big.log", str(back))
    assert back.read_bytes() == big.read_bytes()
    listing = aws("s3", "ls", "s3://qv5/cli/").splitlines()
    assert len(listing) == 1 and listing[0].split()[-2:] == [str(big.stat().st_size), "big.log"]
    aws("s3api", "delete-object", "--bucket", "qv5", "--key", "cli/big.log")


def signed(body=b"", claim=None):
    # curl signs with a payload hash it does not send unless given the header.
    return ["--aws-sigv4", "aws:amz:us-east-1:s3", "--user", "%s:%s" % (AK, SK),
            "-H", "x-amz-content-sha256: " + (claim or hashlib.sha256(body).hexdigest())]


def curl(*args, stdin=None):
    return subprocess.run(["curl", "-s", *args], capture_output=True, input=stdin).stdout


def test_curl(service):
    url, _ = service
    body = b"a,b\n" + b"".join(b"%d,%d\n" % (i, i * i) for i in range(2000))
    # Read from a pipe, curl sends the body chunked.
    reply = curl("-D", "-", *signed(body), "-T", "-", url + "/qv5/curl/c.csv", stdin=body).decode()
    assert reply.startswith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), reply
    headers = dict(line.split(": ", 1) for line in reply.split("\r\n\r\n")[1].split("\r\n")[1:] if ": " in line)
    assert headers["ETag"] == '"%s"' % hashlib.sha256(body).hexdigest()[:32]
    assert headers["x-qv5-codec"] == "qcolumnar"
    assert headers["x-qv5-original-bytes"] == str(len(body))
    assert int(headers["x-qv5-compressed-bytes"]) < len(body)
    assert float(headers["x-qv5-ratio"]) > 1
    assert curl(*signed(), url + "/qv5/curl/c.csv") == body

    tampered = curl(*signed(body), "-T", "-", url + "/qv5/curl/c.csv", stdin=body + b"x")
    assert b"<Message>payload hash mismatch</Message>" in tampered
    # A streamed body that does not say how long its payload is.
    streaming = curl(*signed(claim="STREAMING-AWS4-HMAC-SHA256-PAYLOAD"), "-T", "-", url + "/qv5/curl/c.csv",
                     stdin=b"5;chunk-signature=0\r\nhello\r\n")
    assert b"<Code>MissingContentLength</Code>" in streaming
    assert curl(*signed(), url + "/qv5/curl/c.csv") == body

    # Unsigned: refused on the head, before any body byte (no 100 Continue).
    host, port = url[len("http://"):].rsplit(":", 1)
    with socket.create_connection((host, int(port))) as s:
        s.sendall(b"PUT /qv5/curl/c.csv HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n"
                  b"Expect: 100-continue\r\n\r\n")
        answer = s.recv(65536)
    assert answer.startswith(b"HTTP/1.1 403 Forbidden\r\n"), answer
    assert b"missing SigV4 Authorization header" in answer


def test_refused_requests_change_nothing(service, tmp_path):
    """Requests the store does not implement answer 501 NotImplemented and
    leave every object as it was: none runs as a plain PUT, GET or DELETE."""
    from botocore.exceptions import ClientError
    url, _ = service
    s3 = s3_client(url)
    body = b"id,v\n1,a\n2,b\n"
    s3.put_object(Bucket="qv5", Key="ref/src.csv", Body=body)
    tagging = {"TagSet": [{"Key": "k", "Value": "v"}]}
    refused = [
        ("copy_object", dict(Key="ref/dst.csv", CopySource={"Bucket": "qv5", "Key": "ref/src.csv"})),
        ("copy_object", dict(Key="ref/src.csv", CopySource={"Bucket": "qv5", "Key": "ref/src.csv"},
                             MetadataDirective="REPLACE")),
        ("put_object_tagging", dict(Key="ref/src.csv", Tagging=tagging)),
        ("get_object_tagging", dict(Key="ref/src.csv")),
        ("delete_object_tagging", dict(Key="ref/src.csv")),
        ("put_object_acl", dict(Key="ref/src.csv", ACL="private")),
        ("get_object_acl", dict(Key="ref/src.csv")),
        ("delete_objects", dict(Delete={"Objects": [{"Key": "ref/src.csv"}]})),
        ("create_multipart_upload", dict(Key="ref/src.csv")),
        ("delete_object", dict(Key="ref/src.csv", VersionId="1")),
        ("get_bucket_versioning", dict()),
        ("put_bucket_policy", dict(Policy="{}")),
    ]
    for name, args in refused:
        with pytest.raises(ClientError) as e:
            getattr(s3, name)(Bucket="qv5", **args)
        assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 501, name
        assert error_code(e) == "NotImplemented", name
        assert s3.get_object(Bucket="qv5", Key="ref/src.csv")["Body"].read() == body, name
        assert [o["Key"] for o in s3.list_objects_v2(Bucket="qv5", Prefix="ref/")["Contents"]] == ["ref/src.csv"]

    # aws-chunked bodies are read in their framing, never stored as the
    # object: these say one thing in their head and another in their body
    # (a trailer not announced, chunks without their signatures, a coding
    # without its marker), and are refused.
    for claim, encoding in [("STREAMING-UNSIGNED-PAYLOAD-TRAILER", "aws-chunked"),
                            ("STREAMING-AWS4-HMAC-SHA256-PAYLOAD", "aws-chunked"),
                            ("STREAMING-UNSIGNED-PAYLOAD-TRAILER", None),
                            (None, "aws-chunked")]:
        chunked = b"5\r\nhello\r\n0\r\nx-amz-checksum-crc32:NhCmhg==\r\n\r\n"
        headers = ["-H", "x-amz-decoded-content-length: 5"]
        if encoding:
            headers += ["-H", "Content-Encoding: " + encoding]
        reply = curl(*signed(chunked, claim), *headers, "-w", "%{http_code}", "-T", "-", url + "/qv5/ref/src.csv",
                     stdin=chunked)
        assert reply.endswith(b"400") and b"<Code>InvalidRequest</Code>" in reply, (claim, encoding, reply)
        assert s3.get_object(Bucket="qv5", Key="ref/src.csv")["Body"].read() == body

    if os.path.exists(AWS):
        env = cli_env(tmp_path)
        r = subprocess.run([AWS, "--endpoint-url", url, "s3", "mv", "s3://qv5/ref/src.csv", "s3://qv5/ref/dst.csv"],
                           capture_output=True, text=True, env=env)
        assert r.returncode != 0 and "NotImplemented" in r.stderr, r.stderr
        assert s3.get_object(Bucket="qv5", Key="ref/src.csv")["Body"].read() == body
    s3.delete_object(Bucket="qv5", Key="ref/src.csv")


def cli_env(tmp_path):
    config = tmp_path / "config"
    config.write_text("[default]\ns3 =\n  multipart_threshold = 1GB\n")
    return dict(os.environ, AWS_ACCESS_KEY_ID=AK, AWS_SECRET_ACCESS_KEY=SK, AWS_DEFAULT_REGION="us-east-1",
                AWS_CONFIG_FILE=str(config), AWS_SHARED_CREDENTIALS_FILE="/dev/null")


def test_listings_page_through_every_key(service, tmp_path):
    """Over 1,000 keys reach awscli and boto3 whole, in pages of any size; a
    delimiter lists one level with common prefixes (PRE lines)."""
    import shutil
    url, root = service
    s3 = s3_client(url)
    s3.put_object(Bucket="qv5", Key="many/seed.txt", Body=b"seed line\n")
    # The store's files copied under more names: listing reads the tree.
    keys = ["many/seed.txt"]
    for i in range(1204):
        key = "many/%s/k%04d.txt" % ("abc"[i % 3], i) if i % 2 else "many/k%04d.txt" % i
        os.makedirs(os.path.dirname(root / (key + ".qv5")), exist_ok=True)
        for suffix in (".qv5", ".qv5meta"):
            shutil.copyfile(root / ("many/seed.txt" + suffix), root / (key + suffix))
        keys.append(key)
    keys.sort()

    paginator = s3.get_paginator("list_objects_v2")
    for config in ({}, {"PageSize": 100}):
        got = [o["Key"] for p in paginator.paginate(Bucket="qv5", Prefix="many/", PaginationConfig=config)
               for o in p.get("Contents", [])]
        assert got == keys, config
    v1 = [o["Key"] for p in s3.get_paginator("list_objects").paginate(
        Bucket="qv5", Prefix="many/", PaginationConfig={"PageSize": 333}) for o in p.get("Contents", [])]
    assert v1 == keys
    level = s3.list_objects_v2(Bucket="qv5", Prefix="many/", Delimiter="/", MaxKeys=1000)
    assert [p["Prefix"] for p in level["CommonPrefixes"]] == ["many/a/", "many/b/", "many/c/"]
    assert len(level["Contents"]) == 603 and level["KeyCount"] == 606 and not level["IsTruncated"]

    if not os.path.exists(AWS):
        pytest.fail("the aws CLI is missing from the project venv (scripts/deps/requirements.txt)")
    env = cli_env(tmp_path)

    def aws(*args):
        r = subprocess.run([AWS, "--endpoint-url", url, *args], capture_output=True, text=True, env=env)
        assert r.returncode == 0, r.stderr
        return r.stdout.splitlines()

    for extra in ([], ["--page-size", "100"]):
        lines = aws("s3", "ls", "--recursive", "s3://qv5/many/", *extra)
        assert sorted(line.split()[-1] for line in lines) == keys, extra
    one_level = aws("s3", "ls", "s3://qv5/many/", "--page-size", "50")
    assert [l.split() for l in one_level if "PRE" in l] == [["PRE", "a/"], ["PRE", "b/"], ["PRE", "c/"]]
    assert len([l for l in one_level if "PRE" not in l]) == 603
    sync = tmp_path / "sync"
    aws("s3", "sync", "s3://qv5/many/a/", str(sync), "--page-size", "50")
    assert len(os.listdir(sync)) == len([k for k in keys if k.startswith("many/a/")])

    # Names the clients URL-encode in listings come back as they were.
    odd = ["odd/a b+c%20\u00e9.txt", "odd/x&y<z>.txt"]
    for key in odd:
        s3.put_object(Bucket="qv5", Key=key, Body=b"x")
    assert [o["Key"] for o in s3.list_objects_v2(Bucket="qv5", Prefix="odd/")["Contents"]] == sorted(odd)
    assert [o["Key"] for o in s3.list_objects(Bucket="qv5", Prefix="odd/")["Contents"]] == sorted(odd)
    listed = aws("s3", "ls", "s3://qv5/odd/")
    assert sorted(line.split(None, 3)[3] for line in listed) == sorted(k[len("odd/"):] for k in odd)


def moto_client():
    """A boto3 client of moto's S3 server (fixture s3_peer) and a fresh bucket."""
    import uuid
    boto3 = pytest.importorskip("boto3")
    from botocore.config import Config
    path = os.path.join(os.environ.get("QV5_SERVICES_DIR", ""), "moto", "services.env")
    if not os.path.exists(path):
        pytest.fail("moto is not running: run this test through ctest (fixture s3_peer)")
    url = next(line.strip().split("=", 1)[1] for line in open(path) if line.startswith("QV5_MOTO_URL="))
    s3 = boto3.client("s3", endpoint_url=url, aws_access_key_id="testing", aws_secret_access_key="testing",
                      region_name="us-east-1", config=Config(s3={"addressing_style": "path"}))
    bucket = "cloud-peer-" + uuid.uuid4().hex[:12]
    s3.create_bucket(Bucket=bucket)
    return s3, bucket


def outcome(call):
    """The HTTP status and S3 error code of one call (code "" on success)."""
    from botocore.exceptions import ClientError
    try:
        r = call()
        return r["ResponseMetadata"]["HTTPStatusCode"], ""
    except ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]


def test_a_large_folder_lists_alike_before_and_after_a_restart_and_changes(tmp_path):
    """A folder large enough for the store to keep its entries in key order
    (in memory, then in its scratch area for a restarted store) pages the
    same to boto3's paginator and the aws CLI as a plain sorted listing,
    before and after a restart, and after uploads and deletes by both."""
    import shutil
    import time
    root, scratch = tmp_path / "root", tmp_path / "scratch"
    root.mkdir()
    scratch.mkdir()
    url, stop = start_store(root, scratch)
    s3 = s3_client(url)
    s3.put_object(Bucket="qv5", Key="flat/seed.txt", Body=b"seed line\n")
    keys = {"flat/seed.txt"}
    # Names whose byte order differs from a path-by-path order.
    for i in range(1500):
        key = "flat/%s%04d" % ("ab-"[i % 3], i) + (".txt" if i % 2 else "")
        for suffix in (".qv5", ".qv5meta"):
            shutil.copyfile(root / ("flat/seed.txt" + suffix), root / (key + suffix))
        keys.add(key)
    # A folder changed within the last second is read, not kept.
    time.sleep(1.2)
    env = cli_env(tmp_path)

    def aws(*args):
        r = subprocess.run([AWS, "--endpoint-url", url, *args], capture_output=True, text=True, env=env)
        assert r.returncode == 0, r.stderr
        return r.stdout.splitlines()

    def listed(via):
        if via == "boto3":
            pages = s3.get_paginator("list_objects_v2").paginate(
                Bucket="qv5", Prefix="flat/", PaginationConfig={"PageSize": 100})
            return [o["Key"] for p in pages for o in p.get("Contents", [])]
        return [line.split()[-1] for line in aws("s3", "ls", "--recursive", "s3://qv5/flat/", "--page-size", "70")]

    def check(when):
        for via in ("boto3", "aws"):
            got = listed(via)
            assert len(got) == len(set(got)), (when, via)
            assert sorted(got) == sorted(keys) and (via == "aws" or got == sorted(keys)), (when, via)

    check("first listing")
    check("second listing")
    stop()
    # The restarted store reads the folder's order from what this one kept.
    assert os.listdir(root / ".qv5-scratch" / "listing"), "no listing index was kept"
    url, stop = start_store(root, scratch)
    s3 = s3_client(url)
    check("after a restart")
    s3.put_object(Bucket="qv5", Key="flat/a0000x", Body=b"new\n")
    s3.delete_object(Bucket="qv5", Key="flat/b0001.txt")
    src = tmp_path / "up.txt"
    src.write_text("up\n")
    aws("s3", "cp", str(src), "s3://qv5/flat/-zz")
    aws("s3", "rm", "s3://qv5/flat/a0003.txt")
    keys |= {"flat/a0000x", "flat/-zz"}
    keys -= {"flat/b0001.txt", "flat/a0003.txt"}
    check("after uploads and deletes")
    stop()


def test_conditions_metadata_and_digests_as_moto_answers_them(service):
    """Conditional PUT, GET and HEAD, user metadata and body digests give the
    answers moto gives, and a refused write leaves the object as it was."""
    url, _ = service
    store, moto = s3_client(url), moto_client()
    peers = [(store, "qv5"), moto]
    body = b"Jan  1 00:00:01 host sshd[7]: Accepted publickey for ana from 10.0.0.1 port 22\n" * 40
    for s3, bucket in peers:
        s3.put_object(Bucket=bucket, Key="cond/obj.log", Body=body, Metadata={"owner": "ana", "project": "q v 5"})

    def rows(s3, bucket):
        head = s3.head_object(Bucket=bucket, Key="cond/obj.log")
        etag, when = head["ETag"], head["LastModified"]
        key = dict(Bucket=bucket, Key="cond/obj.log")
        return [
            ("metadata on HEAD", head["Metadata"]),
            ("metadata on GET", s3.get_object(**key)["Metadata"]),
            ("put If-None-Match *", outcome(lambda: s3.put_object(**key, Body=b"x", IfNoneMatch="*"))),
            ("put If-Match wrong", outcome(lambda: s3.put_object(**key, Body=b"x", IfMatch='"0000"'))),
            ("put If-Match missing", outcome(lambda: s3.put_object(Bucket=bucket, Key="cond/none", Body=b"x",
                                                                   IfMatch=etag))),
            ("get If-None-Match", outcome(lambda: s3.get_object(**key, IfNoneMatch=etag))),
            ("head If-None-Match", outcome(lambda: s3.head_object(**key, IfNoneMatch=etag))),
            ("get If-Modified-Since", outcome(lambda: s3.get_object(**key, IfModifiedSince=when))),
            ("get If-Match wrong", outcome(lambda: s3.get_object(**key, IfMatch='"0000"'))),
            ("head If-Unmodified-Since", outcome(lambda: s3.head_object(
                **key, IfUnmodifiedSince=when.replace(year=when.year - 1)))),
            ("get If-Match", outcome(lambda: s3.get_object(**key, IfMatch=etag))),
            ("kept", s3.get_object(**key)["Body"].read() == body),
            ("put If-Match right", outcome(lambda: s3.put_object(**key, Body=b"new", IfMatch=etag))),
            ("put If-None-Match * new key", outcome(lambda: s3.put_object(Bucket=bucket, Key="cond/new", Body=b"n",
                                                                           IfNoneMatch="*"))),
            ("replaced", s3.get_object(**key)["Body"].read()),
        ]

    assert rows(store, "qv5") == rows(*moto)

    # Digests: moto stores a body whatever its digests say, so these are S3's
    # own answers. Nothing is written on a mismatch.
    key = dict(Bucket="qv5", Key="cond/obj.log")
    for extra, answer in [(dict(ContentMD5="AAAAAAAAAAAAAAAAAAAAAA=="), (400, "BadDigest")),
                          (dict(ContentMD5="not-a-digest"), (400, "InvalidDigest")),
                          (dict(ChecksumSHA256="AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), (400, "BadDigest")),
                          (dict(ChecksumCRC32="AAAAAA=="), (400, "BadDigest")),
                          (dict(ChecksumSHA1="AAAAAAAAAAAAAAAAAAAAAAAAAAA="), (400, "BadDigest")),
                          (dict(Metadata={"big": "v" * 2048}), (400, "MetadataTooLarge"))]:
        assert outcome(lambda: store.put_object(**key, Body=b"other", **extra)) == answer, extra
        assert store.get_object(**key)["Body"].read() == b"new"
    # boto3's default upload checksum (CRC32 in a header) and the ones it
    # computes without extra packages are checked and pass.
    for algorithm in [None, "CRC32", "SHA1", "SHA256"]:
        extra = {"ChecksumAlgorithm": algorithm} if algorithm else {}
        assert outcome(lambda: store.put_object(Bucket="qv5", Key="cond/sum", Body=body, **extra)) == (200, ""), algorithm
        assert store.get_object(Bucket="qv5", Key="cond/sum")["Body"].read() == body
    for key in ["cond/obj.log", "cond/new", "cond/sum"]:
        store.delete_object(Bucket="qv5", Key=key)


def test_keys_stay_apart(service, tmp_path):
    """A folder marker, an empty or dot segment and a byte that is not UTF-8
    never reach another key's object: the store refuses them, the log keeps
    its bytes."""
    url, root = service
    s3 = s3_client(url)
    with open(os.path.join(SOURCE, "samples", "sshd.log"), "rb") as f:
        log = f.read()
    s3.put_object(Bucket="qv5", Key="fm/report", Body=log)
    for key in ["fm/report/", "fm//report", "fm/./report", "/fm/report"]:
        assert outcome(lambda: s3.put_object(Bucket="qv5", Key=key, Body=b"")) == (400, "InvalidArgument"), key
    assert s3.head_object(Bucket="qv5", Key="fm/report")["ContentLength"] == len(log)
    # A raw %FF, which the store once kept under U+FFFD.
    reply = curl("-w", "%{http_code}", *signed(b"x"), "-T", "-", url + "/qv5/fm/report%FF", stdin=b"x")
    assert reply.endswith(b"400") and b"<Message>Object key is not UTF-8 text</Message>" in reply, reply
    assert [o["Key"] for o in s3.list_objects_v2(Bucket="qv5", Prefix="fm/")["Contents"]] == ["fm/report"]

    if not os.path.exists(AWS):
        pytest.fail("the aws CLI is missing from the project venv (scripts/deps/requirements.txt)")
    r = subprocess.run([AWS, "--endpoint-url", url, "s3api", "put-object", "--bucket", "qv5", "--key", "fm/report/"],
                       capture_output=True, text=True, env=cli_env(tmp_path))
    assert r.returncode != 0 and "InvalidArgument" in r.stderr, r.stderr
    r = subprocess.run([AWS, "--endpoint-url", url, "s3api", "head-object", "--bucket", "qv5", "--key", "fm/report"],
                       capture_output=True, text=True, env=cli_env(tmp_path))
    assert r.returncode == 0 and '"ContentLength": %d' % len(log) in r.stdout, r.stdout + r.stderr
    s3.delete_object(Bucket="qv5", Key="fm/report")


def test_a_damaged_trailer_fails_the_download(service, tmp_path):
    """A stored container whose trailer's marker was damaged is never handed
    to a client as a successful download."""
    if not os.path.exists(AWS):
        pytest.fail("the aws CLI is missing from the project venv (scripts/deps/requirements.txt)")
    url, root = service
    env = dict(cli_env(tmp_path), AWS_MAX_ATTEMPTS="1")
    src = tmp_path / "d.log"
    with open(os.path.join(SOURCE, "samples", "sshd.log"), "rb") as f:
        src.write_bytes(f.read())
    up = subprocess.run([AWS, "--endpoint-url", url, "s3", "cp", str(src), "s3://qv5/dmg/d.log"],
                        capture_output=True, text=True, env=env)
    assert up.returncode == 0, up.stderr
    container = root / "dmg" / "d.log.qv5"
    data = bytearray(container.read_bytes())
    data[-1] ^= 0x01
    container.write_bytes(bytes(data))
    back = tmp_path / "back.log"
    down = subprocess.run([AWS, "--endpoint-url", url, "s3", "cp", "s3://qv5/dmg/d.log", str(back)],
                          capture_output=True, text=True, env=env)
    assert down.returncode != 0, down.stdout
    assert not back.exists() or back.read_bytes() != src.read_bytes()


def test_damage_is_one_answer_for_boto3_and_the_aws_cli(service, tmp_path):
    """An object whose codec id byte was moved to another valid one is a 500
    on HEAD and GET (never a 200 whose body then stops short) and left out of
    the listing, asked in either order; a sidecar whose size was raised while
    its digest holds announces the size the object decodes to, and both
    clients download it whole."""
    from botocore.config import Config
    from botocore.exceptions import ClientError
    import boto3
    url, root = service
    s3 = boto3.client("s3", endpoint_url=url, aws_access_key_id=AK, aws_secret_access_key=SK,
                      region_name="us-east-1",
                      config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1, "mode": "standard"}))
    with open(os.path.join(SOURCE, "samples", "sshd.log"), "rb") as f:
        log = f.read()
    ids = {}
    for key in ["dm/codec-get.log", "dm/codec-list.log", "dm/size.log", "dm/sound.log"]:
        s3.put_object(Bucket="qv5", Key=key, Body=log)
    for key in ["dm/codec-get.log", "dm/codec-list.log"]:
        container = root / (key + ".qv5")
        data = bytearray(container.read_bytes())
        ids[key] = data[4]
        # The next codec id up that the store knows decodes other streams.
        data[4] = data[4] + 1 if data[4] < 9 else 1
        container.write_bytes(bytes(data))
    meta = root / "dm" / "size.log.qv5meta"
    text = meta.read_text()
    meta.write_text(text.replace('"orig_bytes": %d' % len(log), '"orig_bytes": %d' % (len(log) + 7)))

    def listed():
        return {o["Key"]: o["Size"] for o in s3.list_objects_v2(Bucket="qv5", Prefix="dm/").get("Contents", [])}

    for first_road in ["get", "list"]:
        key = "dm/codec-%s.log" % first_road
        if first_road == "list":
            assert key not in listed()
        for road in [lambda: s3.get_object(Bucket="qv5", Key=key)["Body"].read(),
                     lambda: s3.head_object(Bucket="qv5", Key=key),
                     lambda: s3.get_object(Bucket="qv5", Key=key, Range="bytes=0-9")["Body"].read(),
                     lambda: s3.get_object(Bucket="qv5", Key=key, IfNoneMatch='"%s"' % hashlib.sha256(log).hexdigest()[:32])]:
            with pytest.raises(ClientError) as e:
                road()
            assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 500
        assert key not in listed()
    assert listed() == {"dm/size.log": len(log), "dm/sound.log": len(log)}
    got = s3.get_object(Bucket="qv5", Key="dm/size.log")
    assert got["ContentLength"] == len(log) and got["Body"].read() == log
    assert s3.head_object(Bucket="qv5", Key="dm/size.log")["ContentLength"] == len(log)
    back = tmp_path / "size.log"
    down = subprocess.run([AWS, "--endpoint-url", url, "s3", "cp", "s3://qv5/dm/size.log", str(back)],
                          capture_output=True, text=True, env=dict(cli_env(tmp_path), AWS_MAX_ATTEMPTS="1"))
    assert down.returncode == 0, down.stderr
    assert back.read_bytes() == log


class TlsTerminator:
    """https in front of a store: each TLS connection is relayed to the
    store's plain port, as a proxy that ends TLS does. boto3 frames an
    upload as aws-chunked with a trailing checksum only over https."""

    def __init__(self, url, workdir):
        import ssl
        cert, key = os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem")
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                               "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                               "-keyout", key, "-out", cert], capture_output=True, text=True)
        assert made.returncode == 0, "openssl (scripts/install-deps.sh) made no certificate: " + made.stderr
        self.cert = cert
        host, port = url[len("http://"):].rsplit(":", 1)
        self.target = (host, int(port))
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "https://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.answers = 0
        self.answered = threading.Condition()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.relay, args=(raw,), daemon=True).start()

    def relay(self, raw):
        import ssl
        try:
            client = self.context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        upstream = socket.create_connection(self.target)

        def pump(src, dst, seen=None):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    if seen:
                        seen()
                    dst.sendall(data)
            except OSError:
                pass
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(upstream, client, self.store_answered), daemon=True)
        back.start()
        pump(client, upstream)
        back.join()
        client.close()
        upstream.close()

    def store_answered(self):
        """Counts what the store sends back, so that a test can tell
        whether a reply came before a body was read."""
        with self.answered:
            self.answers += 1
            self.answered.notify_all()

    def close(self):
        self.listener.close()


@pytest.fixture(scope="module")
def framing_stores(tmp_path_factory):
    """A store with keys and one without, each behind https."""
    stores = {}
    stops = []
    for keys in (True, False):
        url, stop = start_store(tmp_path_factory.mktemp("framing-root"), tmp_path_factory.mktemp("framing-tmp"),
                                keys=keys)
        tls = TlsTerminator(url, str(tmp_path_factory.mktemp("tls")))
        stores[keys] = (url, tls)
        stops.append((stop, tls))
    yield stores
    for stop, tls in stops:
        tls.close()
        stop()


def test_boto3_uploads_in_every_framing_it_sends(framing_stores):
    """boto3 sends each framing (over https its default is aws-chunked with a
    CRC32 trailer; a hook changes what it sends as a proxy or another SDK
    would): the payload is stored exactly, or the upload is refused with the
    object left as it was."""
    import boto3
    from botocore.config import Config
    body = b"".join(b"Jan  1 00:00:%02d host sshd[%d]: Accepted publickey for ana port %d\n" % (i % 60, i, 1000 + i)
                    for i in range(3000))
    sent = []

    def client(keys, hooks=()):
        url, tls = framing_stores[keys]
        s3 = boto3.client("s3", endpoint_url=tls.url, aws_access_key_id=AK, aws_secret_access_key=SK,
                          region_name="us-east-1", verify=tls.cert,
                          config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1, "mode": "standard"}))

        def record(request, **_):
            sent.append(text_headers(request))
        s3.meta.events.register("before-send.s3.PutObject", record)
        for event, hook in hooks:
            s3.meta.events.register(event, hook)
        return s3

    def whole_body(request):
        data = request.body.read() if hasattr(request.body, "read") else request.body
        return data if isinstance(data, bytes) else data.encode()

    def text_headers(request):
        return {k: v.decode() if isinstance(v, bytes) else v for k, v in request.headers.items()}

    def rewrite(change):
        """A hook that rewrites the framed request as it goes out (sent
        with its length then, not chunked)."""
        def hook(request, **_):
            headers, data = change(text_headers(request), whole_body(request))
            for name in list(request.headers.keys()):
                del request.headers[name]
            for name, value in headers.items():
                if name.lower() not in ("content-length", "transfer-encoding"):
                    request.headers[name] = value
            request.headers["Content-Length"] = str(len(data))
            request.body = data
        return ("before-send.s3.PutObject", hook)

    def trailer_value(value):
        """The trailer's checksum replaced by another well-formed one."""
        def change(h, d):
            at = d.rindex(b":", 0, d.rindex(b"\r\n\r\n")) + 1
            return h, d[:at] + value + d[d.index(b"\r\n", at):]
        return rewrite(change)

    def header(name, value):
        return rewrite(lambda h, d: ({**{k: v for k, v in h.items() if k.lower() != name.lower()}, name: value}, d))

    # (name, store has keys, ChecksumAlgorithm, hooks, expected (status, code); "" for stored)
    rows = [
        ("default: aws-chunked, CRC32 trailer", True, None, [], ""),
        ("SHA256 trailer", True, "SHA256", [], ""),
        ("SHA1 trailer", True, "SHA1", [], ""),
        ("CRC32 trailer wrong", True, None, [trailer_value(b"AAAAAA==")], (400, "BadDigest")),
        ("CRC32 trailer not base64", False, None, [trailer_value(b"zz")], (400, "InvalidRequest")),
        ("SHA256 trailer of other bytes", False, "SHA256",
         [rewrite(lambda h, d: (h, d.replace(b"ana port", b"ann port", 1)))], (400, "BadDigest")),
        ("marker in lower case", False, None,
         [header("X-Amz-Content-SHA256", "streaming-unsigned-payload-trailer")], ""),
        ("marker in lower case, body changed", False, None,
         [header("X-Amz-Content-SHA256", "streaming-unsigned-payload-trailer"),
          rewrite(lambda h, d: (h, d.replace(b"ana port", b"ann port", 1)))], (400, "BadDigest")),
        ("coding with a parameter", False, None, [header("Content-Encoding", "aws-chunked;q=1")], ""),
        ("decoded length off by one", False, None,
         [rewrite(lambda h, d: ({**h, "X-Amz-Decoded-Content-Length": str(len(body) + 1)}, d))],
         (400, "IncompleteBody")),
        ("trailer not announced", False, None,
         [rewrite(lambda h, d: ({k: v for k, v in h.items() if k.lower() != "x-amz-trailer"}, d))],
         (400, "InvalidRequest")),
    ]
    for name, keys, algorithm, hooks, expected in rows:
        s3 = client(keys, hooks)
        key = "framing/%s.log" % name.replace(" ", "-").replace(":", "").replace(",", "")
        before = len(sent)
        extra = {"ChecksumAlgorithm": algorithm} if algorithm else {}
        got = outcome(lambda: s3.put_object(Bucket="qv5", Key=key, Body=body, **extra))
        # What boto3 sent, before any hook changed it: aws-chunked.
        assert sent[before].get("Content-Encoding", "").lower().startswith("aws-chunked"), (name, sent[before])
        if expected == "":
            assert got == (200, ""), name
            assert s3.get_object(Bucket="qv5", Key=key)["Body"].read() == body, name
        else:
            assert got == expected, name
            assert outcome(lambda: s3.head_object(Bucket="qv5", Key=key)) == (404, "404"), name

    # Over plain http boto3 sends the body as it is, its SHA-256 in
    # x-amz-content-sha256, which every store checks.
    url, _ = framing_stores[False]
    plain = boto3.client("s3", endpoint_url=url, aws_access_key_id=AK, aws_secret_access_key=SK,
                         region_name="us-east-1", config=Config(s3={"addressing_style": "path"},
                                                                retries={"max_attempts": 1, "mode": "standard"}))
    plain.meta.events.register("before-send.s3.PutObject", rewrite(lambda h, d: (h, d.replace(b"ana", b"ann", 1)))[1])
    assert outcome(lambda: plain.put_object(Bucket="qv5", Key="framing/plain.log", Body=body)) == (403, "AccessDenied")
    assert outcome(lambda: plain.head_object(Bucket="qv5", Key="framing/plain.log")) == (404, "404")


def test_upload_headers_are_kept_or_refused_and_delete_conditions_hold(service, framing_stores):
    """What boto3 asks of an upload beyond its bytes: the representation
    (type, encoding, caching, disposition, language, expiry) is kept and
    given back as moto gives it back; an append, Object Lock, encryption,
    tags, ACLs and grants, an archive class and a redirect are refused 501
    with the object as it was, over https (aws-chunked) before the body is
    read. A delete's size and time conditions hold as S3 says."""
    import datetime
    import io
    import boto3
    from botocore.config import Config
    url, _ = service
    store, moto = s3_client(url), moto_client()
    js = b"function f(){return 1}\n" * 40
    representation = dict(ContentType="text/javascript", ContentEncoding="gzip", CacheControl="max-age=60",
                          ContentDisposition='attachment; filename="app.js"', ContentLanguage="en",
                          Expires=datetime.datetime(2094, 12, 1, 16, tzinfo=datetime.timezone.utc),
                          ACL="private", StorageClass="STANDARD")

    def given_back(s3, bucket):
        s3.put_object(Bucket=bucket, Key="rep/app.js", Body=js, **representation)
        fields = ["ContentType", "ContentEncoding", "CacheControl", "ContentDisposition", "ContentLanguage",
                  "ExpiresString"]
        head = s3.head_object(Bucket=bucket, Key="rep/app.js")
        got = s3.get_object(Bucket=bucket, Key="rep/app.js")
        return ([head.get(f) for f in fields], [got.get(f) for f in fields], got["Body"].read() == js)

    assert given_back(store, "qv5") == given_back(*moto)

    # Each ask the store cannot honour, on a key holding "line 1".
    lock = dict(ObjectLockMode="COMPLIANCE", ObjectLockLegalHoldStatus="ON",
                ObjectLockRetainUntilDate=datetime.datetime(2030, 1, 1, tzinfo=datetime.timezone.utc))
    asks = [dict(WriteOffsetBytes=7), lock, dict(ObjectLockLegalHoldStatus="ON"),
            dict(SSECustomerAlgorithm="AES256", SSECustomerKey="k" * 32),
            dict(ServerSideEncryption="aws:kms", SSEKMSKeyId="key-1"), dict(ServerSideEncryption="AES256"),
            dict(Tagging="team=a"), dict(ACL="public-read"), dict(GrantRead='id="someone"'),
            dict(StorageClass="GLACIER"), dict(WebsiteRedirectLocation="/elsewhere.html")]
    key = dict(Bucket="qv5", Key="rep/log.txt")
    store.put_object(**key, Body=b"line 1\n")
    for ask in asks:
        assert outcome(lambda: store.put_object(**key, Body=b"line 2\n", **ask)) == (501, "NotImplemented"), ask
        assert store.get_object(**key)["Body"].read() == b"line 1\n", ask
    # Not locked: the delete that follows a refused lock removes it.
    assert outcome(lambda: store.delete_object(**key)) == (204, "")

    # Over https boto3 frames the body as aws-chunked and waits (Expect:
    # 100-continue) for the store's word before it sends it: the refusal
    # comes first, and nothing of the body is read.
    _, tls = framing_stores[True]
    secure = boto3.client("s3", endpoint_url=tls.url, aws_access_key_id=AK, aws_secret_access_key=SK,
                          region_name="us-east-1", verify=tls.cert,
                          config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1, "mode": "standard"}))
    sent = []
    secure.meta.events.register("before-send.s3.PutObject", lambda request, **_: sent.append(dict(request.headers)))
    secure.put_object(Bucket="qv5", Key="rep/held.log", Body=b"line 1\n")

    class HeldBody(io.BytesIO):
        """A body that, once read, notes whether the store had answered."""

        def __init__(self, data):
            super().__init__(data)
            with tls.answered:
                self.answers = tls.answers
            self.read_before_answer = None

        def read(self, *args):
            if self.read_before_answer is None:
                with tls.answered:
                    self.read_before_answer = not tls.answered.wait_for(lambda: tls.answers > self.answers, 60)
            return super().read(*args)

    body = HeldBody(b"line 2\n" * 1000)
    assert outcome(lambda: secure.put_object(Bucket="qv5", Key="rep/held.log", Body=body, **lock)) == \
        (501, "NotImplemented")
    framing = {k.lower(): v.decode() if isinstance(v, bytes) else v for k, v in sent[-1].items()}
    assert "aws-chunked" in framing.get("content-encoding", ""), framing
    assert framing.get("expect") == "100-continue", framing
    assert body.read_before_answer in (None, False)
    assert secure.get_object(Bucket="qv5", Key="rep/held.log")["Body"].read() == b"line 1\n"

    # A delete's size and time conditions.
    store.put_object(**key, Body=b"line 1\n")
    head = store.head_object(**key)
    for condition in [dict(IfMatchSize=8), dict(IfMatchLastModifiedTime=head["LastModified"] - datetime.timedelta(seconds=1)),
                      dict(IfMatchSize=7, IfMatchLastModifiedTime=datetime.datetime(2020, 1, 1))]:
        assert outcome(lambda: store.delete_object(**key, **condition)) == (412, "PreconditionFailed"), condition
        assert store.get_object(**key)["Body"].read() == b"line 1\n"
    assert outcome(lambda: store.delete_object(**key, IfMatchSize=7, IfMatchLastModifiedTime=head["LastModified"])) == \
        (204, "")
    assert outcome(lambda: store.head_object(**key)) == (404, "404")
    store.delete_object(Bucket="qv5", Key="rep/app.js")
    secure.delete_object(Bucket="qv5", Key="rep/held.log")
