"""Shared fixtures: S3 on moto's server, started once per test session on loopback."""
import os
import subprocess
import sys
import urllib.request
import uuid

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
MOTO_BUCKET = "korvel-pytest"


@pytest.fixture(scope="session")
def moto_endpoint():
    proc = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "fakes", "run_moto.py")],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    try:
        line = proc.stdout.readline()
        if not line.startswith("PORT "):
            pytest.skip("moto's server did not start")
        endpoint = f"http://127.0.0.1:{line.split()[1]}"
        urllib.request.urlopen(urllib.request.Request(f"{endpoint}/{MOTO_BUCKET}", method="PUT")).read()
        yield endpoint
    finally:
        proc.kill()
        proc.wait()


@pytest.fixture
def s3_catalog(moto_endpoint):
    """(uri, storage_options) of a fresh catalog prefix in the moto bucket."""
    options = {
        "endpoint": moto_endpoint,
        "allow_http": "true",
        "aws_access_key_id": "AKIDTEST",
        "aws_secret_access_key": "s3cr3t-value-for-tests",
        "region": "us-east-1",
    }
    return f"s3://{MOTO_BUCKET}/cat-{uuid.uuid4().hex}", options
