-- What a Lumrin database must hold for lumrin-prometheus-adapter.
--
-- Apply it inside the schema the adapter is configured with (the adapter uses
-- its `schema` setting both as the database name and as the search path):
--
--   CREATE SCHEMA lumrin;
--   SET search_path TO lumrin;
--   \i scripts/schema.sql
--
-- Nothing here is schema-qualified, so every object lands in the first schema
-- of the search path. The adapter never creates or alters these objects.
--
-- Server behaviour the adapter relies on besides these objects:
--
-- * Inside a single-quoted literal a backslash makes the next character
--   literal ('a\'b' is the text a'b, '\\' one backslash). A Lumrin server
--   always reads literals that way; a PostgreSQL server used in its place
--   needs `standard_conforming_strings = off` in postgresql.conf (and
--   usually `escape_string_warning = off` to keep its log quiet).
-- * `labels['job']` yields the text of the member "job" of the json column
--   labels, or NULL when the member is absent. A Lumrin server has that
--   subscript built in.
-- * The column `timestamp` compared with a bare integer means milliseconds
--   since the Unix epoch: the operators below.

-- One row per stored sample.
CREATE TABLE metrics (
  labels      json,              -- object of label name -> value (text)
  labels_hash text,              -- fingerprint of labels, 16 hex digits
  "timestamp" timestamptz,
  value       double precision,
  "valueRaw"  bigint             -- the IEEE-754 bits of value
);

CREATE INDEX metrics_timestamp_idx ON metrics ("timestamp");

-- Milliseconds since the Unix epoch as a point in time. Values outside what
-- a timestamptz can hold exactly (beyond about year 287000, or before
-- 4714 BC) become +/- infinity so that comparisons with them still answer
-- correctly instead of failing.
CREATE FUNCTION lumrin_ms_to_timestamptz(ms bigint) RETURNS timestamptz
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
  SELECT CASE
    WHEN ms > 9000000000000000 THEN timestamptz 'infinity'
    WHEN ms < -210866803200000 THEN timestamptz '-infinity'
    ELSE timestamptz '1970-01-01 00:00:00+00' + ms * interval '1 millisecond'
  END
$$;

CREATE FUNCTION lumrin_ts_lt_ms(t timestamptz, ms bigint) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT t <  lumrin_ms_to_timestamptz(ms) $$;
CREATE FUNCTION lumrin_ts_le_ms(t timestamptz, ms bigint) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT t <= lumrin_ms_to_timestamptz(ms) $$;
CREATE FUNCTION lumrin_ts_gt_ms(t timestamptz, ms bigint) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT t >  lumrin_ms_to_timestamptz(ms) $$;
CREATE FUNCTION lumrin_ts_ge_ms(t timestamptz, ms bigint) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT t >= lumrin_ms_to_timestamptz(ms) $$;
CREATE FUNCTION lumrin_ts_eq_ms(t timestamptz, ms bigint) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT t =  lumrin_ms_to_timestamptz(ms) $$;
CREATE FUNCTION lumrin_ts_ne_ms(t timestamptz, ms bigint) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT t <> lumrin_ms_to_timestamptz(ms) $$;

CREATE FUNCTION lumrin_ms_lt_ts(ms bigint, t timestamptz) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT lumrin_ms_to_timestamptz(ms) <  t $$;
CREATE FUNCTION lumrin_ms_le_ts(ms bigint, t timestamptz) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT lumrin_ms_to_timestamptz(ms) <= t $$;
CREATE FUNCTION lumrin_ms_gt_ts(ms bigint, t timestamptz) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT lumrin_ms_to_timestamptz(ms) >  t $$;
CREATE FUNCTION lumrin_ms_ge_ts(ms bigint, t timestamptz) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT lumrin_ms_to_timestamptz(ms) >= t $$;
CREATE FUNCTION lumrin_ms_eq_ts(ms bigint, t timestamptz) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT lumrin_ms_to_timestamptz(ms) =  t $$;
CREATE FUNCTION lumrin_ms_ne_ts(ms bigint, t timestamptz) RETURNS boolean
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT lumrin_ms_to_timestamptz(ms) <> t $$;

CREATE OPERATOR <  (LEFTARG = timestamptz, RIGHTARG = bigint, FUNCTION = lumrin_ts_lt_ms,
                    COMMUTATOR = >, NEGATOR = >=);
CREATE OPERATOR <= (LEFTARG = timestamptz, RIGHTARG = bigint, FUNCTION = lumrin_ts_le_ms,
                    COMMUTATOR = >=, NEGATOR = >);
CREATE OPERATOR >  (LEFTARG = timestamptz, RIGHTARG = bigint, FUNCTION = lumrin_ts_gt_ms,
                    COMMUTATOR = <, NEGATOR = <=);
CREATE OPERATOR >= (LEFTARG = timestamptz, RIGHTARG = bigint, FUNCTION = lumrin_ts_ge_ms,
                    COMMUTATOR = <=, NEGATOR = <);
CREATE OPERATOR =  (LEFTARG = timestamptz, RIGHTARG = bigint, FUNCTION = lumrin_ts_eq_ms,
                    COMMUTATOR = =, NEGATOR = <>);
CREATE OPERATOR <> (LEFTARG = timestamptz, RIGHTARG = bigint, FUNCTION = lumrin_ts_ne_ms,
                    COMMUTATOR = <>, NEGATOR = =);

CREATE OPERATOR <  (LEFTARG = bigint, RIGHTARG = timestamptz, FUNCTION = lumrin_ms_lt_ts,
                    COMMUTATOR = >, NEGATOR = >=);
CREATE OPERATOR <= (LEFTARG = bigint, RIGHTARG = timestamptz, FUNCTION = lumrin_ms_le_ts,
                    COMMUTATOR = >=, NEGATOR = >);
CREATE OPERATOR >  (LEFTARG = bigint, RIGHTARG = timestamptz, FUNCTION = lumrin_ms_gt_ts,
                    COMMUTATOR = <, NEGATOR = <=);
CREATE OPERATOR >= (LEFTARG = bigint, RIGHTARG = timestamptz, FUNCTION = lumrin_ms_ge_ts,
                    COMMUTATOR = <=, NEGATOR = <);
CREATE OPERATOR =  (LEFTARG = bigint, RIGHTARG = timestamptz, FUNCTION = lumrin_ms_eq_ts,
                    COMMUTATOR = =, NEGATOR = <>);
CREATE OPERATOR <> (LEFTARG = bigint, RIGHTARG = timestamptz, FUNCTION = lumrin_ms_ne_ts,
                    COMMUTATOR = <>, NEGATOR = =);
