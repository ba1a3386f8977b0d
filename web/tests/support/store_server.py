#!/usr/bin/python3
"""The test authorization server of oauth_server.py with a web store of
access files at the root site of the host, over HTTPS on 127.0.0.1.

The library "Shared Documents" of the site "af" holds the folder "store":
access files, "Store.xml" and the folder "index" with "indexUnapp.gz",
"indexApp.yci" and "store.xml". Every route needs a valid bearer token:

GET  /_api/v2.0/sites/root:/sites/af        the site ("id": host,site,web)
GET  /_api/v2.0/sites/<site>/drives          the site's drives by webUrl
GET  /_api/v2.0/drive, /drive/root           the default drive and its root
GET  /_api/v2.0/drives/<d>/root:<path>       an item by path
GET  /_api/v2.0/drives/<d>/items/<id>[/children|/content]
HEAD the same                                200 with a token
POST /_api/contextinfo                       the form digest
POST .../items/<folder>:/<name>:/createUploadSession, PUT /store-upload/<sid>
DELETE /_api/v2.0/drives/<d>/items/<id>
POST /admin/store/replace?name=N             N gets a new id (as when another
                                             client deletes and uploads it)
POST /admin/store/add?name=N                 a file N in "store", whatever N is
GET  /admin/store/stats                      request counts, as JSON

Prints "PORT <n>" once it listens; stops when its standard input closes.
"""
import http.server
import json
import ssl
import sys
import threading
import urllib.parse

import oauth_server as base

DRIVE = "b!S1"
SITE_ID = "127.0.0.1,site-af,web-af"
DIGEST = "0xST0RE,15 Dec 2026"
API = "/_api/v2.0"
DRIVES = API + "/drives/" + DRIVE
stats = {"store_lists": 0, "index_lists": 0, "item_gets": 0, "contents": 0, "uploads": 0, "deletes": 0}
# id -> item; files carry "data" (bytes) besides their JSON members.
items = {}
parents = {}  # id -> parent id


def path_of(item_id):
    parts = []
    while item_id not in (None, "R"):
        parts.append(items[item_id]["name"])
        item_id = parents[item_id]
    return "/" + "/".join(reversed(parts)) if parts else ""


def stamp(second):
    return "2026-12-01T10:%02d:%02dZ" % (second // 60 % 60, second % 60)


def add(item_id, name, parent, data=None, second=0):
    item = {"id": item_id, "name": name, "createdDateTime": stamp(0), "lastModifiedDateTime": stamp(second),
            "parentReference": {"driveId": DRIVE, "driveType": "business", "id": parent}}
    if parent is not None:
        item["parentReference"]["path"] = "/drives/%s/root:%s" % (DRIVE, path_of(parent))
    if data is None:
        item["folder"] = {"childCount": 0}
    else:
        item["file"] = {}
        item["size"] = len(data)
        item["data"] = data
    items[item_id] = item
    parents[item_id] = parent
    return item


add("R", "root", None)
add("ST", "store", "R")
add("IX", "index", "ST")
add("SX", "Store.xml", "ST", b"<store description='outer'/>", 1)
add("IU", "indexUnapp.gz", "IX", b"\x1f\x8b unapproved", 2)
add("IA", "indexApp.yci", "IX", b"approved cache", 3)
add("IS", "store.xml", "IX", b"<store description='index'/>", 4)


def public(item):
    return {k: v for k, v in item.items() if k != "data"}


def children(parent):
    return [public(i) for k, i in items.items() if parents.get(k) == parent]


class StoreHandler(base.Handler):
    def store_get(self, path, host):
        if path == API + "/sites/root:/sites/af":
            return self.reply(200, {"id": SITE_ID, "name": "af"})
        if path == API + "/sites/site-af/drives":
            return self.reply(200, {"value": [
                {"id": "b!other", "webUrl": "https://%s/sites/af/Other" % host},
                {"id": DRIVE, "webUrl": "https://%s/sites/af/Shared%%20Documents" % host}]})
        if path == API + "/drive":
            return self.reply(200, {"id": DRIVE, "driveType": "business"})
        if path == API + "/drive/root":
            return self.reply(200, public(items["R"]))
        if path == DRIVES + "/root":
            return self.reply(200, public(items["R"]))
        if path.startswith(DRIVES + "/root:"):
            wanted = path[len(DRIVES + "/root:"):].rstrip(":")
            for key in items:
                if path_of(key) == wanted:
                    return self.reply(200, public(items[key]))
            return self.drive_error(404, "itemNotFound", "The resource could not be found.")
        if path.startswith(DRIVES + "/items/"):
            # "<id>/?$select=..." as the connector joins its query: no empty part.
            rest = [part for part in path[len(DRIVES + "/items/"):].split("/") if part]
            item = items.get(rest[0])
            if item is None:
                return self.drive_error(404, "itemNotFound", "Item does not exist")
            if len(rest) == 1:
                stats["item_gets"] += 1
                return self.reply(200, public(item))
            if rest[1:] == ["children"]:
                stats["store_lists" if rest[0] == "ST" else "index_lists"] += 1
                return self.reply(200, {"value": children(rest[0])})
            if rest[1:] == ["content"] and "data" in item:
                stats["contents"] += 1
                return self.send_bytes(item["data"])
        return self.drive_error(404, "itemNotFound", "No such route")

    def store_post(self, path, body):
        if path == "/_api/contextinfo":
            return self.reply(200, {"FormDigestValue": DIGEST, "FormDigestTimeoutSeconds": 1800})
        if self.headers.get("X-RequestDigest") != DIGEST:
            return self.reply(403, {"error": {"code": "-2130575251, SecurityValidationException",
                                              "message": "The security validation for this page is invalid."}})
        marker = ":/createUploadSession"
        if path.startswith(DRIVES + "/items/") and path.endswith(marker):
            folder, name = path[len(DRIVES + "/items/"):-len(marker)].split(":/", 1)
            replace = json.loads(body)["item"]["@name.conflictBehavior"] == "replace"
            existing = [k for k, i in items.items() if parents.get(k) == folder and i["name"] == name]
            if existing and not replace:
                return self.drive_error(409, "nameAlreadyExists", "The specified item name already exists.")
            sid = base.next_id("st")
            base.sessions[sid] = {"name": name, "folder": folder, "data": bytearray()}
            return self.reply(200, {"uploadUrl": "https://%s/store-upload/%s" % (self.headers.get("Host"), sid)})
        return self.drive_error(404, "itemNotFound", "No such route")

    def authorized(self):
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Bearer ") and auth[7:] in base.access_tokens:
            return True
        self.reply(401, {"error": {"code": "InvalidAuthenticationToken",
                                   "message": "Access token has expired or is not yet valid."}})
        return False

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/admin/store/stats":
            with base.lock:
                return self.reply(200, stats)
        if not url.path.startswith("/_api/"):
            return super().do_GET()
        with base.lock:
            if self.authorized():
                self.store_get(urllib.parse.unquote(url.path), self.headers.get("Host"))

    def do_HEAD(self):
        url = urllib.parse.urlsplit(self.path)
        if not url.path.startswith("/_api/"):
            return super().do_HEAD()
        with base.lock:
            auth = self.headers.get("Authorization", "")
            ok = auth.startswith("Bearer ") and auth[7:] in base.access_tokens
        self.send_response(200 if ok else 401)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/admin/store/replace":
            name = dict(urllib.parse.parse_qsl(url.query)).get("name")
            with base.lock:
                for key in [k for k, i in items.items() if i["name"] == name]:
                    item = items.pop(key)
                    parent = parents.pop(key)
                    item["id"] = base.next_id("RE")
                    items[item["id"]] = item
                    parents[item["id"]] = parent
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            return self.reply(200, {})
        if url.path == "/admin/store/add":
            name = dict(urllib.parse.parse_qsl(url.query)).get("name")
            with base.lock:
                add(base.next_id("AD"), name, "ST", b"from the server", 30)
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            return self.reply(200, {})
        if not url.path.startswith("/_api/"):
            return super().do_POST()
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8")
        with base.lock:
            if self.authorized():
                self.store_post(urllib.parse.unquote(url.path), body)

    def do_PUT(self):
        url = urllib.parse.urlsplit(self.path)
        if not url.path.startswith("/store-upload/"):
            return super().do_PUT()
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with base.lock:
            session = base.sessions.get(url.path[len("/store-upload/"):])
            if session is None:
                return self.drive_error(404, "itemNotFound", "No such upload session")
            first, rest = self.headers.get("Content-Range", "")[len("bytes "):].split("-")
            last, total = (int(v) for v in rest.split("/"))
            if int(first) != len(session["data"]) or last - int(first) + 1 != len(body):
                return self.drive_error(416, "invalidRange", "Unexpected range")
            session["data"] += body
            if len(session["data"]) < total:
                return self.reply(202, {"nextExpectedRanges": ["%d-" % len(session["data"])]})
            del base.sessions[url.path[len("/store-upload/"):]]
            stats["uploads"] += 1
            existing = [k for k, i in items.items()
                        if parents.get(k) == session["folder"] and i["name"] == session["name"]]
            item_id = existing[0] if existing else base.next_id("UP")
            item = add(item_id, session["name"], session["folder"], bytes(session["data"]), 50 + stats["uploads"])
            return self.reply(201, public(item))

    def do_DELETE(self):
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        if not path.startswith(DRIVES + "/items/"):
            return super().do_DELETE()
        with base.lock:
            if not self.authorized():
                return
            key = path[len(DRIVES + "/items/"):]
            if items.pop(key, None) is None:
                return self.drive_error(404, "itemNotFound", "Item does not exist")
            parents.pop(key, None)
            stats["deletes"] += 1
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()


def main():
    cert, key = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StoreHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
