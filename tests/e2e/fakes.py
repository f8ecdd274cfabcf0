"""Fake servers on loopback for the failure shapes a real store does not produce."""

import http.server
import inspect
import json
import threading
import urllib.parse

MSGPACK = "application/x-msgpack"


class Msgpack(bytes):
    """A body in MessagePack, sent with its own media type: InfluxDB's answer to a query asked
    with "Accept: application/x-msgpack"."""


class _Members(list):
    """The members of a JSON object in their order, doubles kept."""


def to_msgpack(text):
    """The MessagePack form of a JSON text, as InfluxDB would write the same answer: members in
    the text's order, members given twice kept twice, whole numbers as integers and other numbers
    as 64-bit floats."""
    import msgpack  # python3-msgpack

    packer = msgpack.Packer(use_bin_type=True, autoreset=True)
    out = bytearray()

    def pack(value):
        if isinstance(value, _Members):
            out.extend(packer.pack_map_header(len(value)))
            for key, item in value:
                out.extend(packer.pack(key))
                pack(item)
        elif isinstance(value, list):
            out.extend(packer.pack_array_header(len(value)))
            for item in value:
                pack(item)
        else:
            out.extend(packer.pack(value))

    pack(json.loads(text, object_pairs_hook=_Members))
    return Msgpack(out)


class FakeInflux:
    """A small HTTP server on loopback that answers /ping with scripted answers and records
    every request: the answer shapes a real InfluxDB does not give.

    `query`, when given, answers POST /query: a function of the statement text ("q") giving the
    JSON body, sent with status 200 and InfluxDB's own headers. `answer`, when given instead, is
    a function of all the request's parameters (those of the URL and of a form body, the first
    value of each) giving either the body or a list of texts, each sent as one chunk of a
    chunked answer, as InfluxDB sends the documents of a query asked with chunked=true; when it
    takes an `accept` argument too, it is also given the request's Accept header ("" without
    one). A body (or first chunk) of type Msgpack goes with MessagePack's media type."""

    def __init__(self, answers, query=None, answer=None):
        self.answers = list(answers)  # [(status, body)], the last one repeats
        self.query = query
        self.answer = answer
        self.requests = []
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def record(self, method):
                entry = {"method": method, "path": self.path,
                         "headers": {k.lower(): v for k, v in self.headers.items()}}
                fake.requests.append(entry)
                return entry

            def send(self, status, data, headers):
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self.record("GET")
                status, body = fake.answers[0] if len(fake.answers) == 1 else fake.answers.pop(0)
                data = body.encode()
                self.send(status, data, {"Content-Type": "text/plain"} if data else {})

            def do_POST(self):
                entry = self.record("POST")
                length = int(self.headers.get("Content-Length") or 0)
                data = self.rfile.read(length) if length else b""
                url = urllib.parse.urlsplit(self.path)
                if url.path != "/query" or (fake.query is None and fake.answer is None):
                    self.send(404, b"", {})
                    return
                params = urllib.parse.parse_qs(url.query)
                if self.headers.get_content_type() == "application/x-www-form-urlencoded":
                    for k, v in urllib.parse.parse_qs(data.decode("latin-1")).items():
                        params.setdefault(k, v)
                params = {k: v[0] for k, v in params.items()}
                entry["params"] = params
                if fake.answer is None:
                    body = fake.query(params.get("q", ""))
                elif "accept" in inspect.signature(fake.answer).parameters:
                    body = fake.answer(params, accept=self.headers.get("Accept", ""))
                else:
                    body = fake.answer(params)
                first = body[0] if isinstance(body, list) and body else body
                headers = {"Content-Type": MSGPACK if isinstance(first, Msgpack)
                           else "application/json", "X-Influxdb-Version": "1.6.7~rc0"}
                if isinstance(body, list):
                    self.send_chunked(200, body, headers)
                else:
                    self.send(200, body.encode() if isinstance(body, str) else body, headers)

            def send_chunked(self, status, pieces, headers):
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for piece in pieces:
                    data = piece.encode() if isinstance(piece, str) else piece
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                    self.wfile.flush()
                self.wfile.write(b"0\r\n\r\n")

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def relay_then_fail(influx_port, error):
    """An `answer` for FakeInflux that fails a query in the middle of its answer: the query is
    asked of the real InfluxDB on influx_port, its documents are sent on with every statement
    marked partial (more to come), and then a document that fails the statement with `error`,
    as InfluxDB ends a chunked answer that a limit cuts short."""
    import json
    import urllib.request

    def answer(params):
        body = urllib.parse.urlencode(params).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{influx_port}/query", data=body,
                                     method="POST")
        with urllib.request.urlopen(req, timeout=60) as r:
            docs = [json.loads(line) for line in r.read().decode().splitlines() if line]
        pieces = []
        for doc in docs:
            for result in doc.get("results", []):
                result["partial"] = True
            pieces.append(json.dumps(doc, separators=(",", ":")) + "\n")
        failed = {"results": [{"statement_id": 0, "error": error}]}
        return pieces + [json.dumps(failed, separators=(",", ":")) + "\n"]

    return answer
