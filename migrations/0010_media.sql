-- Uploaded files (product images) live in the database, so every instance of the service serves
-- every file whichever instance took the upload. `path` is the address below /uploads
-- ("products/<id>.jpg"); the bytes are kept uncompressed out of line (images are compressed
-- already), so a piece of a file is read without reading the rest.
CREATE TABLE media (
  path text PRIMARY KEY CHECK (path <> '' AND path NOT LIKE '/%' AND path NOT LIKE '%..%'),
  store_id uuid REFERENCES stores(id) ON DELETE CASCADE,
  content_type text NOT NULL,
  size bigint NOT NULL CHECK (size >= 0),
  sha256 text NOT NULL,
  bytes bytea NOT NULL,
  updated_at timestamptz NOT NULL DEFAULT now(),
  CHECK (octet_length(bytes) = size)
);
ALTER TABLE media ALTER COLUMN bytes SET STORAGE EXTERNAL;
