"""The configuration dump the service prints at start: the defaults, the exact text for a
configuration, and finding it in the output."""

import json

from reports import json_string

DEFAULT_CONFIG = {
    "Debug": True,
    "ServiceHost": "0.0.0.0",
    "ServicePort": 8081,
    "DB": {"Host": "localhost", "Port": 5432, "User": "vell", "Password": "", "Database": "vell",
           "Debug": False, "SslMode": "disable"},
    "Redis": {"Host": "localhost", "Port": 6379, "Password": ""},
    "Influx": {"Host": "localhost", "Port": 8086, "Token": "", "Database": "tarn_db"},
}
SECRETS = {("DB", "Password"), ("Redis", "Password"), ("Influx", "Token")}


def masked(cfg):
    out = json.loads(json.dumps(cfg))
    for rec, member in SECRETS:
        if out[rec][member]:
            out[rec][member] = "********"
    return out


def render_dump(cfg):
    """The exact start-up dump text (without the trailing newline) for a config dict."""
    def value(v, depth):
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, int):
            return str(v)
        if isinstance(v, str):
            return json_string(v)
        lines = ["{"]
        items = list(v.items())
        for i, (k, x) in enumerate(items):
            comma = "," if i < len(items) - 1 else ""
            lines.append("\t" * (depth + 1) + json_string(k) + ": " + value(x, depth + 1) + comma)
        lines.append("\t" * depth + "}")
        return "\n".join(lines)
    return "Config: " + value(masked(cfg), 0)


def extract_dump(stdout):
    """The dump text from "Config: {" to the first line "}" (inclusive), or None."""
    lines = stdout.split("\n")
    for i, line in enumerate(lines):
        if line == "Config: {":
            for j in range(i + 1, len(lines)):
                if lines[j] == "}":
                    return "\n".join(lines[i:j + 1])
            return None
    return None


def config_with(changes):
    """DEFAULT_CONFIG with changes {"ServicePort": 1, "DB.Port": 2, ...}."""
    cfg = json.loads(json.dumps(DEFAULT_CONFIG))
    for path, v in changes.items():
        if "." in path:
            rec, member = path.split(".")
            cfg[rec][member] = v
        else:
            cfg[path] = v
    return cfg


# Each member of the Config and the variables it is read from: the first choice when present
# (even empty), else the second, else the default.
SETTINGS = {
    "Debug": ("DEBUG", "DEBUG"),
    "ServiceHost": ("HOST", "HOST"),
    "ServicePort": ("PORT", "PORT"),
    "DB.Host": ("DB_MARIGOLD_DB_SERVICE_HOST", "MARIGOLD_DB_SERVICE_HOST"),
    "DB.Port": ("DB_MARIGOLD_DB_SERVICE_PORT", "MARIGOLD_DB_SERVICE_PORT"),
    "DB.User": ("DB_MARIGOLD_DB_SERVICE_USER", "MARIGOLD_DB_SERVICE_USER"),
    "DB.Password": ("DB_MARIGOLD_DB_SERVICE_PASS", "MARIGOLD_DB_SERVICE_PASS"),
    "DB.Database": ("DB_MARIGOLD_DB_SERVICE_DATABASE", "MARIGOLD_DB_SERVICE_DATABASE"),
    "DB.Debug": ("DB_DEBUG", "DEBUG"),
    "DB.SslMode": ("DB_PGSSLMODE", "PGSSLMODE"),
    "Redis.Host": ("REDIS_MARIGOLD_REDIS_SERVICE_HOST", "MARIGOLD_REDIS_SERVICE_HOST"),
    "Redis.Port": ("REDIS_MARIGOLD_REDIS_SERVICE_PORT", "MARIGOLD_REDIS_SERVICE_PORT"),
    "Redis.Password": ("REDIS_MARIGOLD_REDIS_SERVICE_PASS", "MARIGOLD_REDIS_SERVICE_PASS"),
    "Influx.Host": ("INFLUX_INFLUXDB_HOST", "INFLUXDB_HOST"),
    "Influx.Port": ("INFLUX_INFLUXDB_PORT", "INFLUXDB_PORT"),
    "Influx.Token": ("INFLUX_INFLUX_TOKEN", "INFLUX_TOKEN"),
    "Influx.Database": ("INFLUX_INFLUXDB_DBNAME", "INFLUXDB_DBNAME"),
    # Shown in the dump only when set, after every other member.
    "MetricsAddr": ("TARN_METRICS_ADDR", "TARN_METRICS_ADDR"),
    "IdleTimeout": ("TARN_IDLE_TIMEOUT", "TARN_IDLE_TIMEOUT"),
}
TRUE_WORDS = {"1", "t", "T", "TRUE", "true", "True"}
FALSE_WORDS = {"0", "f", "F", "FALSE", "false", "False"}


def config_from_env(env):
    """The Config the service should bind from an environment whose integers are decimal and
    whose booleans are words the service accepts."""
    ch = {}
    for path, (first, second) in SETTINGS.items():
        name = first if first in env else second if second in env else None
        if name is None:
            continue
        v = env[name]
        if path == "MetricsAddr" and not v:
            continue
        if path.endswith("Port") or path == "IdleTimeout":
            v = int(v, 10)
        elif path.endswith("Debug"):
            assert v in TRUE_WORDS | FALSE_WORDS, f"{name}={v!r} is no boolean word"
            v = v in TRUE_WORDS
        ch[path] = v
    return config_with(ch)
