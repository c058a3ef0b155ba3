-- Readings of the weather stations and the procedure the service calls once per accepted
-- reading, for PostgreSQL. The service calls it through the ODBC escape
--   { call prwr_insert_wendrake (?,?,?,?,?,?,?,?,?,?,?,?) }
-- which the PostgreSQL ODBC driver sends as a SELECT of the function.

CREATE TABLE IF NOT EXISTS wendrake_readings (
    reading_id      bigserial PRIMARY KEY,
    station_id      integer NOT NULL,
    reading_time    timestamp NOT NULL,     -- UTC, from the first time text
    time_text       varchar(32) NOT NULL,   -- as sent: yyyy-mm-d hh:mm:ss
    time_text_local varchar(32) NOT NULL,   -- as sent: dd.mm.yyyy hh:mm:ss
    wind_speed      real,
    wind_dir        real,
    wind_mean_dir   real,                   -- 10-minute vector mean
    wind_std_dir    real,                   -- 10-minute spread; -1 when suppressed
    outside_temp    real,
    humidity        real,
    pressure        real,
    rain            real,
    solar           real,
    inserted_at     timestamptz NOT NULL DEFAULT now()
);

-- A reading is kept once: the key is the station, the time and the values, so a call sent
-- again after an unknown outcome (the connection broke after the server committed) finds its
-- row and changes nothing, while two different readings of one second (a short cycle, or two
-- instances with the same station id) are both kept.
--
-- Upgrading a table of an earlier version: this script may simply be run again. It replaces
-- the earlier keys (one reading per station and second, or the plain index before it) by the
-- reading key; every existing row already satisfies the wider key, so nothing has to be
-- removed first. The procedure's new text takes effect at once.
DROP INDEX IF EXISTS wendrake_readings_station_time;
DROP INDEX IF EXISTS wendrake_readings_station_time_key;
CREATE UNIQUE INDEX IF NOT EXISTS wendrake_readings_reading_key
    ON wendrake_readings (station_id, reading_time, wind_speed, wind_dir, wind_mean_dir,
                          wind_std_dir, outside_temp, humidity, pressure, rain, solar);
-- Readings of a station by time, for queries.
CREATE INDEX IF NOT EXISTS wendrake_readings_station_time_idx
    ON wendrake_readings (station_id, reading_time);

-- The time text is UTC and is stored as such whatever the server's or the session's time zone:
-- the function runs in UTC, so no summer-time change can move or drop a reading.
CREATE OR REPLACE FUNCTION prwr_insert_wendrake(
    p_station_id      integer,
    p_time            varchar,
    p_time_local      varchar,
    p_wind_speed      double precision,
    p_wind_dir        double precision,
    p_wind_mean_dir   double precision,
    p_wind_std_dir    double precision,
    p_outside_temp    double precision,
    p_humidity        double precision,
    p_pressure        double precision,
    p_rain            double precision,
    p_solar           double precision)
RETURNS void
LANGUAGE sql
SET TimeZone = 'UTC'
AS $$
    INSERT INTO wendrake_readings (station_id, reading_time, time_text, time_text_local,
                                   wind_speed, wind_dir, wind_mean_dir, wind_std_dir,
                                   outside_temp, humidity, pressure, rain, solar)
    VALUES (p_station_id,
            to_timestamp(p_time, 'YYYY-MM-DD HH24:MI:SS') AT TIME ZONE 'UTC',
            p_time, p_time_local,
            p_wind_speed, p_wind_dir, p_wind_mean_dir, p_wind_std_dir,
            p_outside_temp, p_humidity, p_pressure, p_rain, p_solar)
    ON CONFLICT (station_id, reading_time, wind_speed, wind_dir, wind_mean_dir, wind_std_dir,
                 outside_temp, humidity, pressure, rain, solar) DO NOTHING;
$$;
