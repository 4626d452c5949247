-- The answers of requests sent with an Idempotency-Key: a repeat of the request gets the stored
-- answer instead of a second effect. A row is written in the transaction of the effect it
-- answers for, so one never exists without the other. Rows older than a day are swept.
CREATE TABLE idempotency_keys (
  scope uuid NOT NULL,
  key varchar(255) NOT NULL,
  method varchar(10) NOT NULL,
  path text NOT NULL,
  request_hash char(64) NOT NULL,
  status integer NOT NULL,
  response_body text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (scope, key)
);

CREATE INDEX idempotency_keys_created ON idempotency_keys (created_at);
