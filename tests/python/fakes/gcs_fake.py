"""A fake Google Cloud Storage server for the GCS provider tests (see fake_base.py).

Speaks the subset our client uses: the JSON API (object metadata, media download
with ranges and ifGenerationNotMatch, media upload with ifGenerationMatch, delete,
paged listing with a page size of 3, rewrite), the XML API's multipart upload, and
an OAuth2 token endpoint (POST /token) that checks the service-account JWT's RS256
signature against a public key given through /_config. Once tokens are required
(/_config {"require_auth": true}), every store request needs a bearer token that
was issued here or configured.
"""
import base64
import datetime
import itertools
import json
import threading
import urllib.parse
import uuid
import xml.etree.ElementTree as ET

from fake_base import FakeHandler, FakeServer, serve

PAGE_SIZE = 3


def b64url_decode(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


class GcsServer(FakeServer):
    def reset_store(self):
        with self.lock:
            self.objects = {}  # (bucket, name) -> dict(data, generation, updated)
            self.uploads = {}  # upload id -> dict(bucket, name, parts)
            self.generations = itertools.count(1700000000000001)
            self.tokens = set()
            self.require_auth = False
            self.public_key = None

    def configure(self, cfg):
        with self.lock:
            if "require_auth" in cfg:
                self.require_auth = bool(cfg["require_auth"])
            for t in cfg.get("tokens", []):
                self.tokens.add(t)
            if "public_key" in cfg:
                from cryptography.hazmat.primitives import serialization

                self.public_key = serialization.load_pem_public_key(cfg["public_key"].encode())


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


class GcsHandler(FakeHandler):
    def error(self, status, code, message):
        if self.path.startswith("/storage/") or self.path.startswith("/upload/") or self.path.startswith("/token"):
            body = json.dumps({"error": {"code": status, "message": message, "errors": [{"reason": code}]}})
            return self.send(status, body.encode(), content_type="application/json")
        body = f"<?xml version='1.0' encoding='UTF-8'?><Error><Code>{code}</Code><Message>{message}</Message></Error>"
        return self.send(status, body.encode(), content_type="application/xml")

    def resource(self, bucket, name, o):
        return {
            "kind": "storage#object",
            "bucket": bucket,
            "name": name,
            "generation": str(o["generation"]),
            "metageneration": "1",
            "size": str(len(o["data"])),
            "updated": o["updated"],
            "etag": "CAE=",
        }

    def handle_store(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        parts = url.path.split("/")
        srv = self.server
        if url.path == "/token" and self.command == "POST":
            return self.token()
        if srv.require_auth:
            auth = self.headers.get("Authorization", "")
            if not auth.startswith("Bearer ") or auth[7:] not in srv.tokens:
                self.body()
                return self.error(401, "authError", "Invalid Credentials")
        # JSON API: /storage/v1/b/{bucket}/o[/{object}[/rewriteTo/b/{b}/o/{o}]]
        if url.path.startswith("/storage/v1/b/") and len(parts) >= 6 and parts[5] == "o":
            bucket = urllib.parse.unquote(parts[4])
            if len(parts) == 6 or parts[6] == "":
                return self.list_objects(bucket, q)
            name = urllib.parse.unquote(parts[6])
            if len(parts) > 7 and parts[7] == "rewriteTo":
                return self.rewrite(bucket, name, urllib.parse.unquote(parts[11]))
            return self.object_json(bucket, name, q)
        if url.path.startswith("/upload/storage/v1/b/") and self.command == "POST":
            bucket = urllib.parse.unquote(parts[5])
            return self.upload(bucket, q)
        # XML API multipart: /{bucket}/{object...}
        if len(parts) >= 3:
            bucket = urllib.parse.unquote(parts[1])
            name = urllib.parse.unquote("/".join(parts[2:]))
            return self.xml_multipart(bucket, name, q)
        self.body()
        return self.error(400, "invalid", "unsupported request")

    def token(self):
        form = dict(urllib.parse.parse_qsl(self.body().decode()))
        assertion = form.get("assertion", "")
        if form.get("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer" or assertion.count(".") != 2:
            return self.error(400, "invalid_grant", "bad grant")
        head, claims, sig = assertion.split(".")
        if self.server.public_key is not None:
            from cryptography.exceptions import InvalidSignature
            from cryptography.hazmat.primitives import hashes
            from cryptography.hazmat.primitives.asymmetric import padding

            try:
                self.server.public_key.verify(
                    b64url_decode(sig), f"{head}.{claims}".encode(), padding.PKCS1v15(), hashes.SHA256()
                )
            except InvalidSignature:
                return self.error(400, "invalid_grant", "Invalid JWT Signature.")
        c = json.loads(b64url_decode(claims))
        if json.loads(b64url_decode(head)).get("alg") != "RS256" or "devstorage" not in c.get("scope", ""):
            return self.error(400, "invalid_grant", "bad claims")
        tok = "ya29.fake-" + uuid.uuid4().hex
        with self.server.lock:
            self.server.tokens.add(tok)
        out = json.dumps({"access_token": tok, "expires_in": 3600, "token_type": "Bearer"}).encode()
        return self.send(200, out, content_type="application/json")

    def object_json(self, bucket, name, q):
        srv = self.server
        key = (bucket, name)
        if self.command == "DELETE":
            self.body()
            with srv.lock:
                if key not in srv.objects:
                    return self.error(404, "notFound", "No such object")
                del srv.objects[key]
            return self.send(204)
        if self.command != "GET":
            self.body()
            return self.error(405, "invalid", "method")
        with srv.lock:
            o = srv.objects.get(key)
            o = dict(o) if o else None
        if o is None:
            return self.error(404, "notFound", f"No such object: {bucket}/{name}")
        if q.get("alt") != "media":
            return self.send(200, json.dumps(self.resource(bucket, name, o)).encode(), content_type="application/json")
        if "ifGenerationNotMatch" in q and q["ifGenerationNotMatch"] == str(o["generation"]):
            return self.send(304)
        data = o["data"]
        size = len(data)
        headers = {
            "x-goog-generation": str(o["generation"]),
            "x-goog-stored-content-length": str(size),
            "Last-Modified": datetime.datetime.now(datetime.timezone.utc).strftime("%a, %d %b %Y %H:%M:%S GMT"),
        }
        rng = self.headers.get("Range")
        if self._fault and self._fault["kind"] == "short" and size > 0:
            return self.send(200, data[:-1], headers)
        if rng and rng.startswith("bytes="):
            spec = rng[6:]
            if spec.startswith("-"):
                n = int(spec[1:])
                first, last = max(0, size - n), size - 1
            else:
                a, _, b = spec.partition("-")
                first = int(a)
                last = min(int(b), size - 1) if b else size - 1
            if first >= size:
                headers["Content-Range"] = f"bytes */{size}"
                return self.error(416, "requestedRangeNotSatisfiable", "The requested range cannot be satisfied.")
            headers["Content-Range"] = f"bytes {first}-{last}/{size}"
            return self.send(206, data[first : last + 1], headers)
        return self.send(200, data, headers)

    def upload(self, bucket, q):
        srv = self.server
        data = self.body()
        if q.get("uploadType") != "media" or "name" not in q:
            return self.error(400, "invalid", "only media uploads")
        name = q["name"]
        key = (bucket, name)
        with srv.lock:
            cur = srv.objects.get(key)
            if "ifGenerationMatch" in q:
                want = int(q["ifGenerationMatch"])
                have = cur["generation"] if cur else 0
                if want != have:
                    return self.error(412, "conditionNotMet", "At least one of the pre-conditions you specified did not hold.")
            o = {"data": data, "generation": next(srv.generations), "updated": now()}
            srv.objects[key] = o
            res = self.resource(bucket, name, o)
        return self.send(200, json.dumps(res).encode(), content_type="application/json")

    def rewrite(self, bucket, src, dst):
        srv = self.server
        self.body()
        with srv.lock:
            o = srv.objects.get((bucket, src))
            if o is None:
                return self.error(404, "notFound", "No such object")
            n = {"data": o["data"], "generation": next(srv.generations), "updated": now()}
            srv.objects[(bucket, dst)] = n
            res = {"kind": "storage#rewriteResponse", "done": True, "resource": self.resource(bucket, dst, n)}
        return self.send(200, json.dumps(res).encode(), content_type="application/json")

    def list_objects(self, bucket, q):
        srv = self.server
        self.body()
        prefix = q.get("prefix", "")
        with srv.lock:
            names = sorted(n for (b, n) in srv.objects if b == bucket and n.startswith(prefix))
            start = 0
            if q.get("pageToken"):
                start = int(q["pageToken"])
            page = names[start : start + PAGE_SIZE]
            items = [self.resource(bucket, n, srv.objects[(bucket, n)]) for n in page]
        out = {"kind": "storage#objects"}
        if items:
            out["items"] = items
        if start + PAGE_SIZE < len(names):
            out["nextPageToken"] = str(start + PAGE_SIZE)
        return self.send(200, json.dumps(out).encode(), content_type="application/json")

    def xml_multipart(self, bucket, name, q):
        srv = self.server
        body = self.body()
        if self.command == "POST" and "uploads" in q:
            uid = uuid.uuid4().hex
            with srv.lock:
                srv.uploads[uid] = {"bucket": bucket, "name": name, "parts": {}}
            xml = (
                "<?xml version='1.0' encoding='UTF-8'?><InitiateMultipartUploadResult>"
                f"<Bucket>{bucket}</Bucket><Key>{name}</Key><UploadId>{uid}</UploadId>"
                "</InitiateMultipartUploadResult>"
            )
            return self.send(200, xml.encode(), content_type="application/xml")
        uid = q.get("uploadId")
        with srv.lock:
            up = srv.uploads.get(uid)
        if up is None:
            return self.error(404, "NoSuchUpload", "The requested upload was not found.")
        if self.command == "PUT" and "partNumber" in q:
            etag = '"' + uuid.uuid4().hex + '"'
            with srv.lock:
                up["parts"][int(q["partNumber"])] = (etag, body)
            return self.send(200, b"", {"ETag": etag})
        if self.command == "DELETE":
            with srv.lock:
                srv.uploads.pop(uid, None)
            return self.send(204)
        if self.command == "POST":
            root = ET.fromstring(body)
            data = b""
            with srv.lock:
                for p in root.findall("Part"):
                    n = int(p.find("PartNumber").text)
                    etag = p.find("ETag").text
                    if n not in up["parts"] or up["parts"][n][0] != etag:
                        return self.error(400, "InvalidPart", f"part {n}")
                    data += up["parts"][n][1]
                o = {"data": data, "generation": next(srv.generations), "updated": now()}
                srv.objects[(bucket, name)] = o
                del srv.uploads[uid]
            xml = (
                "<?xml version='1.0' encoding='UTF-8'?><CompleteMultipartUploadResult>"
                f"<Bucket>{bucket}</Bucket><Key>{name}</Key><ETag>\"x\"</ETag></CompleteMultipartUploadResult>"
            )
            return self.send(200, xml.encode(), {"x-goog-generation": str(o["generation"])}, "application/xml")
        return self.error(400, "invalid", "unsupported multipart request")


if __name__ == "__main__":
    serve(GcsServer(GcsHandler))
