"""Starts moto's S3 server on 127.0.0.1 (a free port), answering one request at a time.

moto checks a conditional put's precondition and then stores the object without a
lock, so two requests served at once can both pass an If-Match on the same ETag.
Real S3 decides such races atomically; serving requests one by one restores that, so
processes racing on one table's commit pointer meet the semantics they would in S3.

Prints "PORT <n>" on the first line of standard output once the server accepts
requests, then serves until killed.
"""
import os
import sys
import threading

os.environ.setdefault("S3_UPLOAD_PART_MIN_SIZE", "1")
os.environ.setdefault("AWS_ACCESS_KEY_ID", "testing")
os.environ.setdefault("AWS_SECRET_ACCESS_KEY", "testing")

from moto.moto_server.werkzeug_app import (  # noqa: E402
    DomainDispatcherApplication,
    MotoRequestHandler,
    create_backend_app,
)
from werkzeug.serving import make_server  # noqa: E402


def serialised(app):
    lock = threading.Lock()

    def call(environ, start_response):
        # The whole response is produced under the lock: moto does its work while the
        # body is iterated, not only in the call.
        with lock:
            return list(app(environ, start_response))

    return call


def main() -> None:
    app = serialised(DomainDispatcherApplication(create_backend_app))
    server = make_server("127.0.0.1", 0, app, True, request_handler=MotoRequestHandler)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
