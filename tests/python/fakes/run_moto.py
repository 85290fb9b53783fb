"""Starts moto's S3 server on 127.0.0.1 (a free port) for the cloud provider tests.

Prints "PORT <n>" on the first line of standard output once the server accepts
requests, then serves until killed. Multipart parts may be small (the tests upload
parts of a few bytes).
"""
import os
import sys
import time

os.environ.setdefault("S3_UPLOAD_PART_MIN_SIZE", "1")
os.environ.setdefault("AWS_ACCESS_KEY_ID", "testing")
os.environ.setdefault("AWS_SECRET_ACCESS_KEY", "testing")

from moto.server import ThreadedMotoServer  # noqa: E402


def main() -> None:
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    _, port = server.get_host_and_port()
    print(f"PORT {port}", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
