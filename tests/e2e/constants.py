"""Values the end-to-end modules share: the run's own suffix for the names it writes into the
stores, the internal login value, and the service's fixed answer texts."""

import uuid

# Part of every realm, object and database name a run writes, so that the names of one run never
# meet those of another on the same stores; each module adds a prefix of its own.
RUN_ID = uuid.uuid4().hex[:10]

# The internal login value the modules' services are started with (MARIGOLD_LOGIN_HEADER), and
# the header that presents it.
LOGIN = f"Tarn-Internal-{RUN_ID}"
INTERNAL = {"X-session": LOGIN}

# The stream numbers a coverage answer always lists.
STANDARD_STREAMS = ["0", "1", "2", "10"]

UNAUTHORIZED = b'{"code":401,"error":"Unauthorized"}'
FORBIDDEN = b'{"code":403,"error":"Forbidden"}'
# The bandwidth report of a realm without statistics.
EMPTY_REPORT = b'{"code":200,"error":"","poolStream":{},"totalStream":0}'
# The "error" text of an answer whose store call failed.
DB_MESSAGE = "Error in critical subsystem, contact Hosting Support"
