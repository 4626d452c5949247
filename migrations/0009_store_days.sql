-- A store's days, months and years are drawn on its own clock (store_zone): midnight there, not
-- on the server. These functions hold the calendar rules in one place for every statement.

-- The instant t moved back by whole calendar units on the clock of zone, keeping the clock time.
-- A day of the month that the target month lacks rolls forward: 31 March minus one month is
-- 3 March in a common year, 29 February 2024 minus one year is 1 March 2023.
CREATE FUNCTION calendar_back(t timestamptz, zone text, back_years int, back_months int,
                              back_days int)
RETURNS timestamptz
LANGUAGE sql STABLE AS $$
  SELECT (date_trunc('month', local)
          - make_interval(years => back_years, months => back_months)
          + make_interval(days => extract(day FROM local)::int - 1 - back_days)
          + local::time) AT TIME ZONE zone
  FROM (SELECT t AT TIME ZONE zone AS local) AS clock
$$;

-- The instant a local calendar day begins in zone: a day of 23 or 25 hours across a daylight
-- saving change is still one day.
CREATE FUNCTION local_midnight(day date, zone text)
RETURNS timestamptz
LANGUAGE sql STABLE AS $$
  SELECT day::timestamp AT TIME ZONE zone
$$;
