#!/usr/bin/python3
"""A small OAuth2 authorization server for tests, over HTTPS on 127.0.0.1.

GET  /oauth2/authorize  answers 302 to redirect_uri with a code and the state;
                        the code is bound to client, redirect URI and the
                        S256 code challenge.
POST /oauth2/token      authorization_code (the verifier must match the
                        challenge) and refresh_token grants; anything wrong
                        is 400 invalid_grant.
GET  /resource          200 with a valid bearer token, else 401.
POST /admin/revoke      forgets every refresh token.
GET  /admin/stats       counts of what the server saw, as JSON.
GET  /moved             302 to /moved-to, which counts the requests it gets.
POST /admin/expire      forgets every access token.

A small drive service under /sites/team (a valid bearer token needed, else
401 InvalidAuthenticationToken): the drive, its root, items by path and by
id, a folder's children over three pages, permissions, site users, sharing
invitations, the form digest and the user check that needs it, and error
replies: 404 ResourceNotFound, 409 nameAlreadyExists, 429 with Retry-After,
503. Files go up through upload sessions (POST .../items/F:/<name>:/
createUploadSession, then PUT of each Content-Range to /upload/<id>, which
must come in order; DELETE cancels) and come back from .../items/<id>/content;
the item CUT's content stops half-way with the connection closed; the item
CLOSED's content has no length and stops half-way at a clean close, so does
that of CLOSEDNS, an item without a size; the item SHORT, without a size
too, announces 4 MiB of content and sends 1 MiB before a clean close.

Ranged content: the items RNG-<mode> hold 4 MiB each; "honour" answers a
Range with its 206, "whole" with a 200 of the whole item, "other" with a 206
of bytes 500-509, "short" with a 206 of the asked Content-Range but 5 bytes,
"long" with a 206 of the asked Content-Range and 5 bytes more, "nocr" with a
206 without Content-Range, "less" with a 200 of 1 MiB. The item PLAINLINK's
content is refused and its download link is on a plain HTTP listener whose
requests count as "plain"; HTTPSLINK's link is on this server. POST
.../copy answers 202 with a monitor whose URL carries a token in its query
and fragment; the monitor always says "inProgress". GET /sites/team/silent
and .../items/SILENT/children answer nothing until the client goes. POST
/admin/echo stages a body that GET /sites/team/echo (signed by anything)
and every refresh then answer with status 400; an empty one unstages it.
GET /admin/verifier names the last code verifier. GET /sites/team/huge
sends 256 MiB for as long as the client reads ("huge_sent" counts them),
.../items/HUGE/children 1 GiB. .../items/BIG4/children lists four pages of about 4 MiB.

Prints "PORT <n>" once it listens; stops when its standard input closes. A
third argument is an access token it accepts from the start (benchmarks).
"""
import base64
import hashlib
import http.server
import json
import ssl
import sys
import threading
import time
import urllib.parse

codes = {}
refresh_tokens = {}
access_tokens = set()
stats = {"authorize": 0, "token": 0, "refresh": 0, "bad_verifier": 0, "resource_ok": 0, "pages": 0,
         "digest": 0, "drive_refused": 0}
counter = [0]
lock = threading.Lock()
sessions = {}   # upload id -> {"name", "total", "data"}
contents = {}   # item id -> bytes


def next_id(prefix):
    counter[0] += 1
    return "%s-%d" % (prefix, counter[0])


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).decode("ascii").rstrip("=")


SITE = "/sites/team"
DRIVE = "b!D1"
DIGEST = "0xD1GEST,14 Dec 2026"
ITEMS = {
    "R": {"id": "R", "name": "root", "folder": {"childCount": 5},
          "parentReference": {"driveId": DRIVE, "driveType": "business"}},
    "F": {"id": "F", "name": "Docs", "folder": {"childCount": 5}, "size": 0,
          "createdDateTime": "2024-03-01T10:00:00Z", "lastModifiedDateTime": "2024-03-01T12:00:00+02:00",
          "parentReference": {"driveId": DRIVE, "driveType": "business", "id": "R",
                              "path": "/drives/%s/root:" % DRIVE}},
}
CHILD_NAMES = ["a.txt", "b c.txt", "items", "d\u00e9.txt", "e#1.txt", "f.txt"]
for i, name in enumerate(CHILD_NAMES):
    ITEMS["C%d" % i] = {"id": "C%d" % i, "name": name, "size": 100 + i,
                        "createdBy": {"user": {"displayName": "Ann"}},
                        "lastModifiedDateTime": "2024-03-01T10:00:%02dZ" % i,
                        "parentReference": {"driveId": DRIVE, "driveType": "business", "id": "F",
                                            "path": "/drives/%s/root:/Docs" % DRIVE}}
    if i == 1:
        ITEMS["C%d" % i]["shared"] = {"scope": "users"}
# Its content comes with neither length nor chunks, and the connection
# closes (without a TLS close) after half of it.
ITEMS["CLOSED"] = {"id": "CLOSED", "name": "closed.bin", "size": 1 << 20,
                   "parentReference": {"driveId": DRIVE, "driveType": "business", "id": "F",
                                       "path": "/drives/%s/root:/Docs" % DRIVE}}
# Items that state no size: only the reply can tell how long they are.
for item_id in ("CLOSEDNS", "SHORT"):
    ITEMS[item_id] = {"id": item_id, "name": item_id.lower() + ".bin",
                      "parentReference": {"driveId": DRIVE, "driveType": "business", "id": "F",
                                          "path": "/drives/%s/root:/Docs" % DRIVE}}
RANGED_SIZE = 4 << 20
RANGED = bytes((i * 7 + 3) & 0xFF for i in range(256)) * (RANGED_SIZE // 256)  # byte i is (7i + 3) mod 256
for mode in ("honour", "whole", "other", "short", "long", "nocr", "less"):
    ITEMS["RNG-" + mode] = {"id": "RNG-" + mode, "name": mode + ".bin", "size": RANGED_SIZE,
                            "parentReference": {"driveId": DRIVE, "driveType": "business", "id": "F",
                                                "path": "/drives/%s/root:/Docs" % DRIVE}}
PLAIN_PORT = [0]
TOKEN_IN_MONITOR = "M0N1T0R-T0KEN"
SILENT = threading.Event()
ECHO = [None]
BIG_PAGE = [None]  # the items of a page of .../items/BIG4/children, made once  # the body /sites/team/echo and a refused refresh answer with, staged by POST /admin/echo  # never set: a silent route waits for the client to go
BY_PATH = {"": "R", "/Docs": "F"}
for i, name in enumerate(CHILD_NAMES):
    BY_PATH["/Docs/" + name] = "C%d" % i


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A reply goes out as headers, then body: with Nagle on, the body waits
    # for the client's delayed ACK, 40 ms a request on loopback.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, headers=None):
        data = json.dumps(body).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def tokens(self, refresh=None):
        # Long enough that a piece of one in a trace cannot be chance.
        access = next_id("at") + ".Qm7KxW2pLz9R"
        refresh = refresh or next_id("rt") + ".Vb4TnY8sHc3J"
        access_tokens.add(access)
        refresh_tokens[refresh] = True
        return {"token_type": "bearer", "access_token": access, "refresh_token": refresh,
                "expires_in": 3600, "scope": "files.read"}

    def send_raw(self, status, data):
        """A JSON reply whose bytes are given as they go out."""
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def drive_error(self, status, code, message, headers=None):
        self.reply(status, {"error": {"code": code, "message": message,
                                      "innerError": {"code": code + "Inner"}}}, headers)

    def drive_get(self, path, query):
        api = SITE + "/_api/v2.0"
        # Clients join a query to an item with a slash between ("item/?$select=").
        path = path.rstrip("/")
        if path == api + "/drive":
            return self.reply(200, {"id": DRIVE, "driveType": "business"})
        if path == api + "/drive/root":
            return self.reply(200, ITEMS["R"])
        drives = api + "/drives/" + DRIVE
        if path.startswith(drives + "/root:"):
            key = path[len(drives + "/root:"):]
            if key in BY_PATH:
                return self.reply(200, ITEMS[BY_PATH[key]])
            return self.drive_error(404, "itemNotFound", "The resource could not be found.")
        if path == drives + "/items/BIG4/children":
            # Four pages of about 4 MiB each.
            page = int(query.get("page", "0"))
            body = BIG_PAGE[0]
            if body is None:
                items = []
                for i in range(7400):
                    items.append('{"id":"01ABCDEF%08dZ","name":"report %d.yaf","size":%d,'
                                 '"webUrl":"https://contoso.example/sites/team/Shared%%20Documents/af/report%%20%d.yaf",'
                                 '"createdDateTime":"2024-03-01T10:00:00Z","lastModifiedDateTime":"2024-03-02T11:00:00Z",'
                                 '"createdBy":{"user":{"displayName":"Ann Example"}},'
                                 '"lastModifiedBy":{"user":{"displayName":"Bob Example"}},'
                                 '"file":{"mimeType":"application/octet-stream"},'
                                 '"parentReference":{"driveId":"b!D1","id":"BIG4","path":"/drives/b!D1/root:/af"}}'
                                 % (i, i, 1000 + i, i))
                body = BIG_PAGE[0] = "[" + ",".join(items) + "]"
            link = ',"@odata.nextLink":"https://%s%s?page=%d"' % (self.headers.get("Host"), path, page + 1) \
                if page < 3 else ""
            return self.send_raw(200, ('{"value":' + body + link + '}').encode("utf-8"))
        if path == drives + "/items/F/children":
            page = int(query.get("page", "0"))
            kids = [ITEMS["C%d" % i] for i in range(len(CHILD_NAMES))][page * 2:page * 2 + 2]
            body = {"value": kids}
            if page < 2:
                body["@odata.nextLink"] = "https://%s%s?page=%d" % (self.headers.get("Host"), path, page + 1)
            stats["pages"] += 1
            return self.reply(200, body)
        if path.startswith(drives + "/items/") and path.endswith("/content"):
            item = path[len(drives + "/items/"):-len("/content")]
            if item == "CUT":
                return self.send_cut()
            if item.startswith("RNG-"):
                return self.send_ranged(item[len("RNG-"):])
            if item == "PLAINLINK" or item == "HTTPSLINK":
                return self.drive_error(503, "serviceNotAvailable", "Use the download link")
            if item in ("CLOSED", "CLOSEDNS"):
                return self.send_closed(b"c" * (1 << 19))
            if item == "SHORT":
                return self.send_closed(b"s" * (1 << 20), 4 << 20)
            if item in contents:
                return self.send_bytes(contents[item])
            return self.drive_error(404, "itemNotFound", "No content")
        if path.startswith(drives + "/items/") and path.endswith("/permissions"):
            return self.reply(200, {"value": [
                {"id": "p1", "roles": ["owner"], "grantedTo": {"user": {"id": "u1", "displayName": "Ann",
                                                                        "email": "ann@example.org"}}},
                {"id": "p2", "roles": ["read"], "grantedTo": {"user": {"displayName": "Bob"}},
                 "invitation": {"email": "bob@example.org"}},
                {"id": "p3", "roles": ["write"], "link": {"webUrl": "https://x/:f:/y"}}]})
        if path.startswith(drives + "/items/"):
            item = path[len(drives + "/items/"):]
            if item in ("PLAINLINK", "HTTPSLINK"):
                link = "http://127.0.0.1:%d/plain" % PLAIN_PORT[0] if item == "PLAINLINK" else \
                    "https://%s/linked-content" % self.headers.get("Host")
                return self.reply(200, {"id": item, "name": item.lower(), "size": 13,
                                        "@microsoft.graph.downloadUrl": link,
                                        "parentReference": {"driveId": DRIVE, "driveType": "business"}})
            if item in ITEMS:
                return self.reply(200, ITEMS[item])
            return self.drive_error(404, "ResourceNotFound", "Item does not exist")
        if path == SITE + "/_api/Web/SiteUsers":
            return self.reply(200, {"value": [
                {"Id": 11, "Email": "ann@example.org", "UserPrincipalName": "ann@example.org",
                 "LoginName": "i:0#.f|membership|ann@example.org"},
                {"Id": 12, "Email": "", "UserPrincipalName": "app", "LoginName": "app"}]})
        if path == SITE + "/throttled":
            return self.drive_error(429, "activityLimitReached", "Slow down", {"Retry-After": "120"})
        if path == SITE + "/busy":
            return self.drive_error(503, "serviceNotAvailable", "Try later", {"Retry-After": "5"})
        return self.drive_error(404, "itemNotFound", "No such route")

    def trickle(self, data, pause):
        """Sends data a byte at a time with pause seconds between, until the client goes."""
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            for at in range(len(data)):
                self.wfile.write(data[at:at + 1])
                self.wfile.flush()
                time.sleep(pause)
        except OSError:
            self.close_connection = True

    def send_bytes(self, data):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        view = memoryview(data)
        for at in range(0, len(data), 1 << 20):
            self.wfile.write(view[at:at + (1 << 20)])

    def send_ranged(self, mode):
        asked = self.headers.get("Range", "")
        first, last = 0, RANGED_SIZE - 1
        if asked.startswith("bytes="):
            a, b = asked[len("bytes="):].split("-")
            first, last = int(a), int(b)
        if mode in ("whole", "less"):
            return self.send_bytes(RANGED if mode == "whole" else RANGED[:1 << 20])
        body = RANGED[first:last + 1]
        named = (first, last)
        if mode == "other":
            named = (500, 509)
            body = RANGED[500:510]
        elif mode == "short":
            body = body[:5]
        elif mode == "long":
            body = RANGED[first:last + 6]
        self.send_response(206)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        if mode != "nocr":
            self.send_header("Content-Range", "bytes %d-%d/%d" % (named[0], named[1], RANGED_SIZE))
        self.end_headers()
        self.wfile.write(body)

    def send_cut(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(1 << 20))
        self.end_headers()
        self.wfile.write(b"n" * (1 << 19))
        self.wfile.flush()
        self.close_connection = True

    def send_closed(self, data, announced=None):
        """Sends data, then a clean end of the TLS stream: to the client the
        body is whole unless it announced another length."""
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if announced is None:
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(announced))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True
        try:
            self.connection.unwrap()
        except (OSError, ValueError):
            pass

    def upload_session(self, path, body):
        marker = ":/createUploadSession"
        name = urllib.parse.unquote(path[:-len(marker)].rsplit(":/", 1)[1])
        behaviour = json.loads(body)["item"]["@name.conflictBehavior"]
        if behaviour == "fail" and "/Docs/" + name in BY_PATH:
            return self.drive_error(409, "nameAlreadyExists", "The specified item name already exists.")
        sid = next_id("up")
        sessions[sid] = {"name": name, "data": bytearray()}
        return self.reply(200, {"uploadUrl": "https://%s/upload/%s" % (self.headers.get("Host"), sid)})

    def do_PUT(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        url = urllib.parse.urlsplit(self.path)
        with lock:
            sid = url.path[len("/upload/"):] if url.path.startswith("/upload/") else None
            if sid not in sessions:
                return self.drive_error(404, "itemNotFound", "No such upload session")
            session = sessions[sid]
            first, rest = self.headers.get("Content-Range", "")[len("bytes "):].split("-")
            last, total = rest.split("/")
            first, last, total = int(first), int(last), int(total)
            if first != len(session["data"]) or last - first + 1 != len(body) or last >= total:
                return self.drive_error(416, "invalidRange", "Unexpected range")
            session["data"] += body
            stats["chunks"] = stats.get("chunks", 0) + 1
            if len(session["data"]) < total:
                return self.reply(202, {"nextExpectedRanges": ["%d-" % len(session["data"])]})
            del sessions[sid]
            item_id = next_id("U")
            contents[item_id] = bytes(session["data"])
            item = {"id": item_id, "name": session["name"], "size": total,
                    "parentReference": {"driveId": DRIVE, "driveType": "business", "id": "F",
                                        "path": "/drives/%s/root:/Docs" % DRIVE}}
            ITEMS[item_id] = item
            return self.reply(201, item)

    def do_DELETE(self):
        url = urllib.parse.urlsplit(self.path)
        with lock:
            if url.path.startswith("/upload/") and sessions.pop(url.path[len("/upload/"):], None) is not None:
                stats["cancelled"] = stats.get("cancelled", 0) + 1
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        self.drive_error(404, "itemNotFound", "No such route")

    def drive_post(self, path, body):
        if path == SITE + "/_api/contextinfo":
            stats["digest"] += 1
            return self.reply(200, {"FormDigestValue": DIGEST, "FormDigestTimeoutSeconds": 1800})
        if self.headers.get("X-RequestDigest") != DIGEST:
            return self.reply(403, {"error": {"code": "-2130575251, SecurityValidationException",
                                              "message": "The security validation for this page is invalid."}})
        if path.endswith("/copy"):
            # The new name picks where the monitor's URL carries its token.
            try:
                name = json.loads(body).get("name", "")
            except ValueError:
                name = ""
            host = "https://%s" % self.headers.get("Host")
            monitor = {
                "path.txt": host + "/monitor/%s/1" % TOKEN_IN_MONITOR,
                "param.txt": host + "/monitor/1;token=%s" % TOKEN_IN_MONITOR,
                "encoded.txt": host + "/monitor/1%%3Ftoken%%3D%s" % TOKEN_IN_MONITOR,
                "absolute.txt": "/monitor/%s/1" % TOKEN_IN_MONITOR,
            }.get(name, host + "/monitor/1?tempauth=%s#frag-%s" % (TOKEN_IN_MONITOR, TOKEN_IN_MONITOR))
            self.send_response(202)
            self.send_header("Location", monitor)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path.endswith(":/createUploadSession"):
            return self.upload_session(path, body)
        if path == SITE + "/_api/Web/ensureuser":
            request = json.loads(body)
            return self.reply(200, {"Id": 21, "LoginName": request["logonName"], "Email": "ann@example.org"})
        if path == SITE + "/_api/v2.0/drives/%s/items/F/children" % DRIVE:
            request = json.loads(body)
            if "/drives/%s/root:/Docs/%s" % (DRIVE, request.get("name")) in ["/drives/%s/root:%s" % (DRIVE, p)
                                                                              for p in BY_PATH]:
                return self.drive_error(409, "nameAlreadyExists", "The specified item name already exists.")
            return self.reply(201, {"id": "N", "name": request.get("name")})
        if path.endswith("/invite"):
            return self.reply(200, {"value": [
                {"id": "perm1", "roles": ["write"], "invitation": {"email": "bob@example.org"},
                 "link": {"webUrl": "https://127.0.0.1/sites/team/:f:/r/abc"}}]})
        return self.drive_error(404, "itemNotFound", "No such route")

    def drive_authorized(self):
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Bearer ") and auth[7:] in access_tokens:
            return True
        stats["drive_refused"] += 1
        self.reply(401, {"error": {"code": "InvalidAuthenticationToken",
                                   "message": "Access token has expired or is not yet valid."}})
        return False

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path == SITE + "/echo":
            # Whatever signed the request: the reply repeats it in the staged form.
            with lock:
                body = ECHO[0] or b"{}"
            return self.send_raw(400, body)
        if url.path == SITE + "/huge" or url.path.endswith("/items/HUGE/children"):
            # 256 MiB (a listing: 1 GiB) announced and sent in pieces, as long as the client reads.
            mib = 1024 if url.path.endswith("/children") else 256
            piece = b"h" * (1 << 20)
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(mib << 20))
            self.end_headers()
            try:
                for _ in range(mib):
                    self.wfile.write(piece)
                    with lock:
                        stats["huge_sent"] = stats.get("huge_sent", 0) + len(piece)
            except OSError:
                pass
            self.close_connection = True
            return
        if url.path.endswith("/items/TRICKLE/content"):
            # 4 KiB announced, a byte every 50 ms: far below any floor of 1 KiB a second.
            return self.trickle(b"t" * 4096, 0.05)
        if url.path.endswith("/items/TRICKLEPAGES/children"):
            # Twelve small pages, each in under a second at about 200 bytes a second.
            page = int(query.get("page", "0"))
            link = ',"@odata.nextLink":"https://%s%s?page=%d"' % (self.headers.get("Host"), url.path, page + 1)
            body = ('{"value":[]%s}' % (link if page < 11 else "")).encode("utf-8")
            return self.trickle(body.ljust(150), 0.005)
        if url.path == SITE + "/silent" or url.path.endswith("/items/SILENT/children"):
            SILENT.wait(30)
            self.close_connection = True
            return
        if url.path.startswith(SITE):
            with lock:
                if self.drive_authorized():
                    self.drive_get(urllib.parse.unquote(url.path), query)
            return
        with lock:
            if url.path == "/oauth2/authorize":
                stats["authorize"] += 1
                if query.get("code_challenge_method") != "S256" or len(query.get("code_challenge", "")) != 43:
                    return self.reply(400, {"error": "invalid_request"})
                code = next_id("code")
                codes[code] = (query.get("client_id"), query.get("redirect_uri"), query["code_challenge"],
                               query.get("login_hint"))
                target = query["redirect_uri"] + ("&" if "?" in query["redirect_uri"] else "?") + \
                    urllib.parse.urlencode({"code": code, "state": query.get("state", "")})
                return self.reply(302, {}, {"Location": target})
            if url.path == "/resource":
                auth = self.headers.get("Authorization", "")
                if auth.startswith("Bearer ") and auth[7:] in access_tokens:
                    stats["resource_ok"] += 1
                    return self.reply(200, {"value": "content"})
                return self.reply(401, {"error": "invalid_token", "error_description": "no valid token"})
            if url.path == "/admin/verifier":
                return self.reply(200, {"verifier": stats.get("last_verifier", "")})
            if url.path == "/admin/stats":
                return self.reply(200, stats)
            if url.path.startswith("/monitor/"):
                stats["monitor"] = stats.get("monitor", 0) + 1
                return self.reply(200, {"status": "inProgress"})
            if url.path == "/linked-content":
                return self.send_bytes(b"linked bytes!")
            if url.path == "/moved":
                return self.reply(302, {}, {"Location": "https://%s/moved-to" % self.headers.get("Host")})
            if url.path == "/moved-to":
                stats["followed"] = stats.get("followed", 0) + 1
                return self.reply(200, {"followed": True})
        self.reply(404, {"error": "not_found"})

    def do_HEAD(self):
        with lock:
            auth = self.headers.get("Authorization", "")
            ok = self.path.startswith(SITE) and auth.startswith("Bearer ") and auth[7:] in access_tokens
        self.send_response(200 if ok else 401)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        if self.path == "/admin/echo":
            with lock:
                ECHO[0] = raw or None
            return self.reply(200, {})
        body = raw.decode("utf-8")
        form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith(SITE):
            with lock:
                if self.drive_authorized():
                    self.drive_post(urllib.parse.unquote(url.path), body)
            return
        with lock:
            if url.path == "/admin/expire":
                access_tokens.clear()
                return self.reply(200, {})
            if url.path == "/admin/revoke":
                refresh_tokens.clear()
                return self.reply(200, {})
            if url.path != "/oauth2/token":
                return self.reply(404, {"error": "not_found"})
            if self.headers.get("Content-Type") != "application/x-www-form-urlencoded":
                return self.reply(400, {"error": "invalid_request"})
            grant = form.get("grant_type")
            if grant == "authorization_code":
                stats["token"] += 1
                bound = codes.pop(form.get("code", ""), None)
                if bound is None or bound[0] != form.get("client_id") or bound[1] != form.get("redirect_uri"):
                    return self.reply(400, {"error": "invalid_grant", "error_codes": [70000]})
                stats["last_verifier"] = form.get("code_verifier", "")
                if s256(form.get("code_verifier", "")) != bound[2]:
                    stats["bad_verifier"] += 1
                    return self.reply(400, {"error": "invalid_grant", "error_codes": [70008]})
                return self.reply(200, self.tokens())
            if grant == "refresh_token" and ECHO[0] is not None:
                return self.send_raw(400, ECHO[0])
            if grant == "refresh_token":
                stats["refresh"] += 1
                if not refresh_tokens.pop(form.get("refresh_token", ""), None):
                    return self.reply(400, {"error": "invalid_grant", "error_description": "revoked",
                                            "error_codes": [70008]})
                return self.reply(200, self.tokens())
            self.reply(400, {"error": "unsupported_grant_type"})


class PlainHandler(http.server.BaseHTTPRequestHandler):
    """The plain HTTP listener a download link may name."""
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        with lock:
            stats["plain"] = stats.get("plain", 0) + 1
        data = b"plain content"
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    cert, key = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3:
        access_tokens.add(sys.argv[3])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PlainHandler)
    PLAIN_PORT[0] = plain.server_address[1]
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
