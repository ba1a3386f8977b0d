#!/usr/bin/env python3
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

Prints "PORT <n>" once it listens; stops when its standard input closes.
"""
import base64
import hashlib
import http.server
import json
import ssl
import sys
import threading
import urllib.parse

codes = {}
refresh_tokens = {}
access_tokens = set()
stats = {"authorize": 0, "token": 0, "refresh": 0, "bad_verifier": 0, "resource_ok": 0}
counter = [0]
lock = threading.Lock()


def next_id(prefix):
    counter[0] += 1
    return "%s-%d" % (prefix, counter[0])


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).decode("ascii").rstrip("=")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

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
        access = next_id("at")
        refresh = refresh or next_id("rt")
        access_tokens.add(access)
        refresh_tokens[refresh] = True
        return {"token_type": "bearer", "access_token": access, "refresh_token": refresh,
                "expires_in": 3600, "scope": "files.read"}

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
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
            if url.path == "/admin/stats":
                return self.reply(200, stats)
        self.reply(404, {"error": "not_found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8")
        form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
        url = urllib.parse.urlsplit(self.path)
        with lock:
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
                if s256(form.get("code_verifier", "")) != bound[2]:
                    stats["bad_verifier"] += 1
                    return self.reply(400, {"error": "invalid_grant", "error_codes": [70008]})
                return self.reply(200, self.tokens())
            if grant == "refresh_token":
                stats["refresh"] += 1
                if not refresh_tokens.pop(form.get("refresh_token", ""), None):
                    return self.reply(400, {"error": "invalid_grant", "error_description": "revoked",
                                            "error_codes": [70008]})
                return self.reply(200, self.tokens())
            self.reply(400, {"error": "unsupported_grant_type"})


def main():
    cert, key = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
