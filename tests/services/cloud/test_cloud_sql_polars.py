"""Statements posted to /sql with curl return exactly the rows that polars
selects from the same CSV (read as text, numbers compared as numbers), in
file order; the objects are stored with boto3 over SigV4."""
import json
import os
import random
import signal
import subprocess

import polars as pl
import pytest

BIN = os.environ["QV5_BIN_DIR"]
SAMPLE = os.path.join(os.environ["QV5_SOURCE_DIR"], "samples", "sample.csv")
AK, SK, TOKEN = "AKTEST", "sk/test+secret", "tok-123"


def generated_csv(path):
    rng = random.Random(7)
    lines = ["id,score,ratio,label"]
    for i in range(30000):
        lines.append("%d,%d,%.3f,l%d" % (i, rng.randrange(100), rng.random(), i % 13))
    path.write_text("\n".join(lines) + "\n")


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    boto3 = pytest.importorskip("boto3")
    from botocore.config import Config
    work = tmp_path_factory.mktemp("cloudsql")
    gen = work / "gen.csv"
    generated_csv(gen)
    env = dict(os.environ, QV5_CLOUD_ACCESS_KEY=AK, QV5_CLOUD_SECRET_KEY=SK, QV5_CLOUD_TOKEN=TOKEN)
    env.pop("QV5_CLOUD_MAX_ROWS", None)
    proc = subprocess.Popen([os.path.join(BIN, "qv5_cloud"), "serve", str(work / "store"), "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    first = proc.stdout.readline()
    assert first.endswith("(S3 auth=SigV4, SQL auth=bearer)\n"), first + proc.stderr.read()
    url = first.split(" at ")[1].split(" ")[0]
    s3 = boto3.client("s3", endpoint_url=url, aws_access_key_id=AK, aws_secret_access_key=SK,
                      region_name="us-east-1", config=Config(s3={"addressing_style": "path"}))
    files = {"sample.csv": SAMPLE, "gen.csv": str(gen)}
    for key, path in files.items():
        with open(path, "rb") as f:
            s3.put_object(Bucket="qv5", Key=key, Body=f.read())
    yield url, files
    proc.send_signal(signal.SIGINT)
    proc.communicate(timeout=30)
    assert proc.returncode == 0


def post_sql(url, statement):
    r = subprocess.run(["curl", "-s", "-H", "Authorization: Bearer " + TOKEN, "--data-binary",
                        json.dumps({"sql": statement}), url + "/sql"], capture_output=True, check=True)
    return json.loads(r.stdout)


def num(col):
    return pl.col(col).cast(pl.Float64, strict=False)


CASES = [
    ("SELECT order_id, total FROM sample.csv WHERE quantity >= 4 AND total > 1000",
     "sample.csv", ["order_id", "total"], (num("quantity") >= 4) & (num("total") > 1000)),
    ("SELECT order_id, unit_price FROM sample.csv WHERE unit_price BETWEEN 10 AND 25.5",
     "sample.csv", ["order_id", "unit_price"], (num("unit_price") >= 10) & (num("unit_price") <= 25.5)),
    ("SELECT * FROM sample.csv WHERE quantity = 3 AND total < 100",
     "sample.csv", None, (num("quantity") == 3) & (num("total") < 100)),
    ("SELECT id, label FROM gen.csv WHERE id >= 20000 AND id < 20100",
     "gen.csv", ["id", "label"], (num("id") >= 20000) & (num("id") < 20100)),
    ("SELECT id, ratio FROM gen.csv WHERE ratio > 0.995 AND score <= 50",
     "gen.csv", ["id", "ratio"], (num("ratio") > 0.995) & (num("score") <= 50)),
    ("SELECT id FROM gen.csv WHERE score = 42.0 AND id > 29000",
     "gen.csv", ["id"], (num("score") == 42) & (num("id") > 29000)),
]


@pytest.mark.parametrize("statement,key,columns,predicate", CASES)
def test_rows_equal_polars(service, statement, key, columns, predicate):
    url, files = service
    answer = post_sql(url, statement)
    assert "error" not in answer, answer
    frame = pl.read_csv(files[key], infer_schema=False)
    expected = frame.filter(predicate)
    if columns is not None:
        expected = expected.select(columns)
    assert answer["columns"] == expected.columns
    assert answer["rows"] == [list(row) for row in expected.rows()]
    assert answer["row_count"] == expected.height > 0
