-- Bandwidth data for bench/stream, generated inside PostgreSQL.
--
-- psql variables (all required):
--   realm        realm measured by the benchmark
--   other_realm  a second realm whose rows the realm condition must leave out
--   cameras      cameras of the measured realm (each with a STORAGE_POOL over three pools)
--   others       cameras of the other realm
--   start        first 10-minute slot, a timestamptz literal
--   days         days of 10-minute rows per object
--
-- The measured realm also holds objects that carry bandwidth rows but must not count: gateways
-- (a type other than camera/audio) and cameras without a STORAGE_POOL attribute. Rows are written
-- in time order, the order in which the recorder appends them. random() is seeded, so every run
-- holds the same data.
\set ON_ERROR_STOP 1

BEGIN;
SELECT setseed(0.4242);

CREATE TEMP TABLE bench_objs ON COMMIT DROP AS
  SELECT md5('cam-' || n)::uuid::text AS obj, :'realm'::text AS realm, 'camera'::text AS type,
         n, true AS pooled,
         -- Bytes per second of the camera's stream: 0.5 to 4 Mbit/s.
         (62500 + floor(random() * 437500))::bigint AS rate
    FROM generate_series(1, :cameras) AS n
  UNION ALL
  SELECT md5('gw-' || n)::uuid::text, :'realm', 'gateway', n, true, 20000
    FROM generate_series(1, 5) AS n
  UNION ALL
  SELECT md5('nopool-' || n)::uuid::text, :'realm', 'camera', n, false, 100000
    FROM generate_series(1, 3) AS n
  UNION ALL
  SELECT md5('other-' || n)::uuid::text, :'other_realm', 'camera', n, true,
         (62500 + floor(random() * 437500))::bigint
    FROM generate_series(1, :others) AS n;

INSERT INTO _objs (obj, realm, type) SELECT obj, realm, type FROM bench_objs;

-- Pools are spread unevenly (50 %, 30 %, 20 %), as storage usually is.
INSERT INTO _obj_attr (obj, attr, val)
  SELECT obj, 'STORAGE_POOL',
         CASE WHEN n % 10 < 5 THEN 'pool-0a1e5b2c' WHEN n % 10 < 8 THEN 'pool-1b7f3d90'
              ELSE 'pool-2c04e8a7' END
    FROM bench_objs WHERE pooled;
INSERT INTO _obj_attr (obj, attr, val)
  SELECT obj, 'STORAGE_BUCKETS', '["bucket-' || (n % 7) || '","bucket-' || ((n + 3) % 7) || '"]'
    FROM bench_objs WHERE type = 'camera';
INSERT INTO _obj_attr (obj, attr, val)
  SELECT obj, 'NAME', initcap(type) || ' ' || n FROM bench_objs;

-- Each slot carries the camera's rate over 600 s, higher by day than by night, with some jitter;
-- about 2 % of the slots are empty (camera offline).
INSERT INTO tarn_bw_stat (objid, ts, consumed)
  SELECT o.obj, s.ts,
         CASE WHEN random() < 0.02 THEN 0
              ELSE floor(o.rate * 600
                         * (0.75 + 0.25 * sin(2 * pi()
                                              * extract(hour FROM s.ts AT TIME ZONE 'UTC') / 24))
                         * (0.85 + 0.3 * random()))::bigint
         END
    FROM generate_series(:'start'::timestamptz,
                         :'start'::timestamptz + make_interval(days => :days) - interval '10 min',
                         interval '10 min') AS s(ts)
   CROSS JOIN bench_objs AS o
   ORDER BY s.ts, o.obj;

COMMIT;

VACUUM ANALYZE _objs;
VACUUM ANALYZE _obj_attr;
VACUUM ANALYZE tarn_bw_stat;
