#!/usr/bin/env python3
"""A stand-in for the model hub on loopback, for the speech engine's download tests.

    hub_server.py ROOT [--mode normal|missing|redirect|short] [--log FILE]

Serves GET /<owner>/<repo>/resolve/main/<file> from ROOT/<file> (any owner and repo) on
127.0.0.1 at a free port, and prints "<port>\\n" on stdout first thing (flushed). Modes:
  normal    the file, or 404 when ROOT has none
  missing   404 for everything
  redirect  a 302 to the same path on a second loopback server (as the hub sends its CDN)
  short     a Content-Length of the whole file but only half the body, then the connection closes
--log appends one line per request ("<path> <status>") to FILE.
Runs until killed.
"""
import argparse
import http.server
import os
import sys
import threading
import urllib.parse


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
            path = os.path.join(root, parts[5])
            if "/" in parts[5] or parts[5].startswith(".") or not os.path.isfile(path):
                return self.fail(404)
            with open(path, "rb") as f:
                body = f.read()
            self.note(200)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if mode == "short":
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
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
    ap.add_argument("--mode", default="normal", choices=("normal", "missing", "redirect", "short"))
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
