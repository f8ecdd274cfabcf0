#!/usr/bin/env python3
"""A stand-in InfluxDB on 127.0.0.1 that records the requests tarn-api sends it.

bench/coverage points one tarn-api at it to learn the exact request the coverage reports send
(method, target with db, params and q, body, and the Accept header that names the answer's
form), so that the raw side of the benchmark can send the very same request to the real InfluxDB.
/ping answers 204; /query records the request as one JSON line {"method", "target", "body",
"accept"} in --out ("accept" is empty without the header) and answers an empty result in JSON,
so the report still answers 200. Prints its port on standard output once it listens, then serves until
SIGTERM.

  coverage_capture.py --out requests.jsonl
"""

import argparse
import http.server
import json
import signal
import sys
import threading

EMPTY = b'{"results":[{"statement_id":0}]}\n'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # keep-alive, as InfluxDB answers

        def _answer(self, status, body=b"", content_type=None):
            self.send_response(status)
            self.send_header("X-Influxdb-Version", "1.6.7")
            if content_type:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def _handle(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            path = self.path.partition("?")[0]
            if path == "/ping":
                self._answer(204)
            elif path == "/query":
                with lock, open(args.out, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"method": self.command, "target": self.path,
                                        "body": body.decode("utf-8", "replace"),
                                        "accept": self.headers.get("Accept", "")}) + "\n")
                self._answer(200, EMPTY, "application/json")
            else:
                self._answer(404, b"404 page not found\n", "text/plain; charset=utf-8")

        do_GET = _handle
        do_POST = _handle

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
