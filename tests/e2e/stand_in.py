"""A stand-in for InfluxDB's answers to job queries, in every form a request asks for, for the
failure shapes a real InfluxDB gives only under limits: an error or a cut after rows."""

import datetime
import json
import re

import fakes

SELECT_RE = re.compile(r"SELECT (.*?) FROM ", re.S | re.I)


def rfc3339(seconds):
    t = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def influx_time(t, epoch):
    """A time cell as InfluxDB writes it: RFC 3339 with the fraction's trailing zeros dropped,
    or with epoch=ns the integer nanoseconds."""
    if epoch == "ns":
        return t
    seconds, frac = divmod(t, 1000000000)
    return rfc3339(seconds)[:-1] + (f".{frac:09d}".rstrip("0") if frac else "") + "Z"


def document(result):
    return json.dumps({"results": [{"statement_id": 0, **result}]}, separators=(",", ":")) + "\n"


class StandIn:
    """Answers job queries with `points` ([(nanoseconds, {column: value})]) as InfluxDB 1.6 does
    (mode "rows"), or as it does when the query fails with `error` after some rows were read (mode
    "error"), or cut short after valid rows
    (mode "cut"); in the form each request asks for: chunked or not, RFC 3339 or epoch=ns, JSON or
    (with epoch=ns) MessagePack. The statement's conditions are not applied: every request gets
    every point."""

    def __init__(self, points, error):
        self.points, self.error = points, error
        self.mode = "rows"

    def __call__(self, params, accept=""):
        mode = self.mode
        if accept != fakes.MSGPACK:
            return self.documents(params, mode)
        if mode != "cut":
            docs = self.documents(params, mode)
            return ([fakes.to_msgpack(d) for d in docs] if isinstance(docs, list)
                    else fakes.to_msgpack(docs))
        # Cut short: the first half of the one document, or the documents of its rows (partial,
        # as before an error) then the first half of the last one once more.
        if params.get("chunked") != "true":
            whole = fakes.to_msgpack(self.documents(params, "rows"))
            return fakes.Msgpack(whole[:len(whole) // 2])
        docs = [fakes.to_msgpack(d) for d in self.documents(params, "error")[:-1]]
        return docs + [fakes.Msgpack(docs[-1][:len(docs[-1]) // 2])]

    def documents(self, params, mode):
        # The columns: "time", then the selected ones, or for "*" every field and tag by name.
        selected = [c.strip().split("::")[0].strip('"')
                    for c in SELECT_RE.match(params.get("q", "")).group(1).split(",")]
        if selected == ["*"]:
            selected = sorted({k for _, cells in self.points for k in cells})
        columns = ["time"] + [c for c in selected if c != "time"]
        rows = [[influx_time(t, params.get("epoch"))] + [cells.get(c) for c in columns[1:]]
                for t, cells in self.points]
        error = document({"error": self.error})
        if params.get("chunked") != "true":
            if mode == "error":
                return error  # the rows read before the error are dropped
            whole = document({"series": [{"name": "jobs", "columns": columns, "values": rows}]})
            return whole if mode == "rows" else whole[:len(whole) // 2]
        # One document per chunk_size rows; all but the last one of a complete answer partial.
        size = int(params.get("chunk_size") or 10000)
        docs = []
        for i in range(0, len(rows), size):
            more = {"partial": True} if i + size < len(rows) or mode != "rows" else {}
            docs.append(document({"series": [{"name": "jobs", "columns": columns,
                                              "values": rows[i:i + size], **more}], **more}))
        if mode == "error":
            return docs + [error]
        if mode == "cut":
            return docs + ['{"results":[{"statement_id":0,"series":[{"name":"jobs","colu']
        return docs
