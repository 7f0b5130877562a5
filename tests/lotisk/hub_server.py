#!/usr/bin/env python3
"""A stand-in for the model hub on loopback, for the speech engine's download tests.

    hub_server.py ROOT [--mode MODE] [--log FILE]

Serves GET /<owner>/<repo>/resolve/main/<file> from ROOT/<file> (any owner and repo) on
127.0.0.1 at a free port, and prints "<port>\\n" on stdout first thing (flushed). Modes:
  normal    the file, or 404 when ROOT has none
  missing   404 for everything
  redirect  a 302 to the same path on a second loopback server (as the hub sends its CDN)
  short     a Content-Length of the whole file but only half the body, then the connection closes
  html      status 200 with a small HTML page, whatever the file
  cut       half the body without a Content-Length, then the connection closes
  overlong  a Content-Length of half the file, then the whole body
  nolength  the whole body without a Content-Length, then the connection closes
  zeros     a Content-Length of 5 GiB, then zeros for as long as the client reads
  stall     a Content-Length of the whole file, 1000 bytes of the body, then nothing until the
            client hangs up
  slow      the whole body in 10 pieces, 0.4 s apart
  status203 the whole body with status 203
--log appends one line per request ("<path> <status>") to FILE.
Runs until killed.
"""
import argparse
import http.server
import os
import sys
import threading
import time
import urllib.parse

MODES = ("normal", "missing", "redirect", "short", "html", "cut", "overlong", "nolength", "zeros",
         "stall", "slow", "status203")
HTML = b"<!DOCTYPE html><html><body><h1>Repository not found</h1></body></html>\n"


def make_handler(root, mode, log, redirect_port):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def note(self, status):
            if log:
                with open(log, "a") as f:
                    f.write(f"{self.path} {status}\n")

        def fail(self, status):
            self.note(status)
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def head(self, status, length, content_type="application/octet-stream"):
            self.note(status)
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            if length is None:
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(length))
            self.end_headers()

        def do_GET(self):
            parts = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path).split("/")
            # ["", owner, repo, "resolve", "main", file]
            if len(parts) != 6 or parts[3:5] != ["resolve", "main"] or mode == "missing":
                return self.fail(404)
            if mode == "redirect":
                self.note(302)
                self.send_response(302)
                self.send_header("Location", f"http://127.0.0.1:{redirect_port}{self.path}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if mode == "html":
                self.head(200, len(HTML), "text/html; charset=utf-8")
                self.wfile.write(HTML)
                return
            if mode == "zeros":
                self.head(200, 5 << 30)
                block = bytes(1 << 20)
                try:
                    for _ in range(5 << 10):
                        self.wfile.write(block)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.close_connection = True
                return
            path = os.path.join(root, parts[5])
            if "/" in parts[5] or parts[5].startswith(".") or not os.path.isfile(path):
                return self.fail(404)
            with open(path, "rb") as f:
                body = f.read()
            half = len(body) // 2
            if mode == "short":
                self.head(200, len(body))
                self.wfile.write(body[:half])
                self.close_connection = True
            elif mode == "cut":
                self.head(200, None)
                self.wfile.write(body[:half])
            elif mode == "overlong":
                self.head(200, half)
                self.wfile.write(body)
                self.close_connection = True
            elif mode == "nolength":
                self.head(200, None)
                self.wfile.write(body)
            elif mode == "stall":
                self.head(200, len(body))
                self.wfile.write(body[:1000])
                self.wfile.flush()
                try:
                    self.connection.recv(1)  # returns when the client hangs up
                except OSError:
                    pass
                self.close_connection = True
            elif mode == "slow":
                self.head(200, len(body))
                step = -(-len(body) // 10)
                for i in range(0, len(body), step):
                    if i:
                        time.sleep(0.4)
                    self.wfile.write(body[i:i + step])
                    self.wfile.flush()
            else:
                self.head(203 if mode == "status203" else 200, len(body))
                self.wfile.write(body)

    return Handler


def serve(root, mode, log, redirect_port=0):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             make_handler(root, mode, log, redirect_port))
    server.daemon_threads = True
    return server


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("--mode", default="normal", choices=MODES)
    ap.add_argument("--log")
    args = ap.parse_args()
    if args.mode == "redirect":
        target = serve(args.root, "normal", args.log)
        threading.Thread(target=target.serve_forever, daemon=True).start()
        front = serve(args.root, "redirect", args.log, target.server_address[1])
    else:
        front = serve(args.root, args.mode, args.log)
    sys.stdout.write(f"{front.server_address[1]}\n")
    sys.stdout.flush()
    front.serve_forever()


if __name__ == "__main__":
    main()
