"""A fake Azure Blob server for the Azure provider tests (see fake_base.py).

Serves one account ("korvelacct") at /{container}/{blob}: Put Blob (If-None-Match: *
answers 409 BlobAlreadyExists, If-Match answers 412 ConditionNotMet), Get Blob with
x-ms-range and If-None-Match (304), Get Blob Properties, Delete Blob, List Blobs with
a page size of 3, Put Block and Put Block List. Requests must carry a valid SharedKey
signature for the account key below, or the SAS signature given through /_config.
"""
import base64
import datetime
import hashlib
import hmac
import threading
import urllib.parse
import uuid
import xml.etree.ElementTree as ET
from email.utils import formatdate

from fake_base import FakeHandler, FakeServer, serve

ACCOUNT = "korvelacct"
KEY = base64.b64encode(b"korvel-test-account-key-0123456789abcdef").decode()
PAGE_SIZE = 3


class AzureServer(FakeServer):
    def reset_store(self):
        with self.lock:
            self.blobs = {}  # (container, name) -> dict(data, etag, modified)
            self.blocks = {}  # (container, name) -> {block id: data}
            self.sas_sig = None

    def configure(self, cfg):
        with self.lock:
            if "sas_sig" in cfg:
                self.sas_sig = cfg["sas_sig"]


def string_to_sign(method, path, query, headers, length):
    h = {k.lower(): v for k, v in headers.items()}
    ms = sorted((k, v) for k, v in h.items() if k.startswith("x-ms-"))
    canon = "".join(f"{k}:{v}\n" for k, v in ms)
    params = {}
    for k, v in query:
        params.setdefault(k.lower(), []).append(v)
    resource = f"/{ACCOUNT}{path}"
    for k in sorted(params):
        resource += f"\n{k}:{','.join(sorted(params[k]))}"
    fields = [
        method,
        h.get("content-encoding", ""),
        h.get("content-language", ""),
        str(length) if length else "",
        h.get("content-md5", ""),
        h.get("content-type", ""),
        h.get("date", ""),
        h.get("if-modified-since", ""),
        h.get("if-match", ""),
        h.get("if-none-match", ""),
        h.get("if-unmodified-since", ""),
        h.get("range", ""),
    ]
    return "\n".join(fields) + "\n" + canon + resource


class AzureHandler(FakeHandler):
    def error(self, status, code, message):
        body = f'<?xml version="1.0" encoding="utf-8"?><Error><Code>{code}</Code><Message>{message}</Message></Error>'
        return self.send(status, body.encode(), {"x-ms-error-code": code}, "application/xml")

    def authorised(self, url, query, length):
        if self.server.sas_sig is not None:
            return dict(query).get("sig") == self.server.sas_sig
        auth = self.headers.get("Authorization", "")
        if not auth.startswith(f"SharedKey {ACCOUNT}:"):
            return False
        headers = {k: v for k, v in self.headers.items()}
        # The client signs the path as sent (percent-encoded).
        to_sign = string_to_sign(self.command, url.path, query, headers, length)
        want = base64.b64encode(hmac.new(base64.b64decode(KEY), to_sign.encode(), hashlib.sha256).digest()).decode()
        return hmac.compare_digest(auth.split(":", 1)[1], want)

    def handle_store(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        q = dict(query)
        body = self.body()
        if not self.authorised(url, query, len(body)):
            return self.error(403, "AuthenticationFailed", "Server failed to authenticate the request.")
        parts = url.path.split("/", 2)
        container = urllib.parse.unquote(parts[1])
        if len(parts) < 3 or parts[2] == "":
            if q.get("comp") == "list":
                return self.list_blobs(container, q)
            return self.error(400, "InvalidQueryParameterValue", "unsupported container request")
        name = urllib.parse.unquote(parts[2])
        key = (container, name)
        srv = self.server
        if self.command == "PUT" and q.get("comp") == "block":
            with srv.lock:
                srv.blocks.setdefault(key, {})[q["blockid"]] = body
            return self.send(201)
        if self.command == "PUT" and q.get("comp") == "blocklist":
            ids = [e.text for e in ET.fromstring(body)]
            with srv.lock:
                staged = srv.blocks.get(key, {})
                if any(i not in staged for i in ids):
                    return self.error(400, "InvalidBlockList", "The specified block list is invalid.")
                o = self.store_blob(key, b"".join(staged[i] for i in ids))
                srv.blocks.pop(key, None)
            return self.send(201, b"", {"ETag": o["etag"], "Last-Modified": o["modified"]})
        if self.command == "PUT":
            with srv.lock:
                cur = srv.blobs.get(key)
                inm = self.headers.get("If-None-Match")
                im = self.headers.get("If-Match")
                if inm == "*" and cur is not None:
                    return self.error(409, "BlobAlreadyExists", "The specified blob already exists.")
                if im is not None and (cur is None or cur["etag"] != im):
                    if cur is None:
                        return self.error(404, "BlobNotFound", "The specified blob does not exist.")
                    return self.error(412, "ConditionNotMet", "The condition specified using HTTP conditional header(s) is not met.")
                o = self.store_blob(key, body)
            return self.send(201, b"", {"ETag": o["etag"], "Last-Modified": o["modified"]})
        with srv.lock:
            o = srv.blobs.get(key)
            o = dict(o) if o else None
        if self.command == "DELETE":
            with srv.lock:
                if srv.blobs.pop(key, None) is None:
                    return self.error(404, "BlobNotFound", "The specified blob does not exist.")
            return self.send(202)
        if o is None:
            if self.command == "HEAD":
                return self.send(404, b"", {"x-ms-error-code": "BlobNotFound"})
            return self.error(404, "BlobNotFound", "The specified blob does not exist.")
        headers = {"ETag": o["etag"], "Last-Modified": o["modified"], "x-ms-blob-type": "BlockBlob"}
        if self.headers.get("If-None-Match") == o["etag"]:
            return self.send(304, b"", headers)
        data = o["data"]
        rng = self.headers.get("x-ms-range") or self.headers.get("Range")
        if rng and self.command == "GET":
            a, _, b = rng[6:].partition("-")
            first, last = int(a), min(int(b), len(data) - 1)
            if first >= len(data):
                return self.error(416, "InvalidRange", "The range specified is invalid for the current size of the resource.")
            headers["Content-Range"] = f"bytes {first}-{last}/{len(data)}"
            return self.send(206, data[first : last + 1], headers)
        if self.command == "HEAD":
            self.send_response(200)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            return
        return self.send(200, data, headers)

    def store_blob(self, key, data):
        o = {"data": data, "etag": '"0x8D' + uuid.uuid4().hex[:12].upper() + '"', "modified": formatdate(usegmt=True)}
        self.server.blobs[key] = o
        return o

    def list_blobs(self, container, q):
        prefix = q.get("prefix", "")
        srv = self.server
        with srv.lock:
            names = sorted(n for (c, n) in srv.blobs if c == container and n.startswith(prefix))
            start = names.index(q["marker"]) if q.get("marker") in names else 0
            page = names[start : start + PAGE_SIZE]
            items = "".join(
                f"<Blob><Name>{n}</Name><Properties><Last-Modified>{srv.blobs[(container, n)]['modified']}</Last-Modified>"
                f"<Etag>{srv.blobs[(container, n)]['etag']}</Etag>"
                f"<Content-Length>{len(srv.blobs[(container, n)]['data'])}</Content-Length></Properties></Blob>"
                for n in page
            )
            nxt = names[start + PAGE_SIZE] if start + PAGE_SIZE < len(names) else ""
        xml = (
            f'<?xml version="1.0" encoding="utf-8"?><EnumerationResults ContainerName="{container}">'
            f"<Blobs>{items}</Blobs><NextMarker>{nxt}</NextMarker></EnumerationResults>"
        )
        return self.send(200, xml.encode(), content_type="application/xml")


if __name__ == "__main__":
    serve(AzureServer(AzureHandler))
