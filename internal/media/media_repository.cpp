/*
 * Keeps uploaded files as rows of the media table, one per path, and reads them back as a head or
 * a piece. Bytes travel as hex text: the writes encode them with HexInput, and GetPiece decodes
 * the answer with FromHexOutput. Size and SHA-256 are computed here from the bytes being stored
 * and go in with the same statement. A path with no row gives an empty optional, not an error.
 */
#include "internal/media/media_repository.hpp"
#include "internal/database/rows.hpp"
#include "pkg/digest/digest.hpp"
#include "pkg/record/sql.hpp"

namespace repository {
namespace {

// Statements take their parameters as text: bytes go as bytea's hex input form ("\x4a46...")
// and come back in its output form, which is the same.
std::string HexInput(std::string_view bytes) {
  // Two digits a byte plus the prefix: 10 bytes become 22 characters, so a write also holds about
  // twice the file's size as text.
  return "\\x" + digest::ToHex(bytes);
}

// Turns digit pairs back into bytes: "\x4a46" has 6 characters, so 2 bytes are reserved, and 4a
// and 46 become "JF". The bare prefix gives an empty string, not an error.
Result<std::string> FromHexOutput(std::string_view text) {
  // The even length lets the loop read text[i + 1] without running past the end.
  if (!text.starts_with("\\x") || text.size() % 2 != 0)
    return Fail(std::string("bytea not in hex form"));
  std::string out;
  out.reserve((text.size() - 2) / 2);
  for (size_t i = 2; i < text.size(); i += 2) {
    const int hi = digest::HexDigitValue(text[i]), lo = digest::HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0)
      return Fail(std::string("bytea not in hex form"));
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace

// One statement inserts or replaces the row, so it never pairs a new head with old bytes. A
// store_id of none overwrites the stored one too.
Task<Result<>> MediaRepository::Put(const Context& ctx, const std::string& path,
                                    const std::optional<std::string>& store_id,
                                    const std::string& content_type, const std::string& bytes) {
  auto done =
      co_await db_->Query(ctx, R"sql(
      INSERT INTO media (path, store_id, content_type, size, sha256, bytes)
      VALUES ($1, $2, $3, $4::bigint, $5, $6::bytea)
      ON CONFLICT (path) DO UPDATE
      SET store_id = excluded.store_id,
          content_type = excluded.content_type,
          size = excluded.size,
          sha256 = excluded.sha256,
          bytes = excluded.bytes,
          updated_at = now())sql",
                          pg::Args(path, store_id, content_type, static_cast<int64_t>(bytes.size()),
                                   digest::Sha256Hex(bytes), HexInput(bytes)));
  if (!done)
    co_return FailWrap("failed to store file", done.error());
  co_return Result<>{};
}

Task<Result<bool>> MediaRepository::PutIfAbsent(const Context& ctx, const std::string& path,
                                                const std::string& content_type,
                                                const std::string& bytes) {
  auto rows = co_await db_->Query(ctx, R"sql(
      INSERT INTO media (path, content_type, size, sha256, bytes)
      VALUES ($1, $2, $3::bigint, $4, $5::bytea)
      ON CONFLICT (path) DO NOTHING
      RETURNING 1)sql",
                                  pg::Args(path, content_type, static_cast<int64_t>(bytes.size()),
                                           digest::Sha256Hex(bytes), HexInput(bytes)));
  if (!rows)
    co_return FailWrap("failed to store file", rows.error());
  // DO NOTHING returns no row when the path is taken, so the count tells an insert from a skip
  // without a separate look-up that another writer could slip behind.
  co_return rows->Size() == 1;
}

Task<Result<std::optional<MediaRepository::Head>>> MediaRepository::GetHead(
    const Context& ctx, const std::string& path) {
  auto rows = co_await db_->Read(ctx, "SELECT " + rows::Columns<MediaHead>() + R"sql(
      FROM media
      WHERE path = $1)sql",
                                 pg::Args(path));
  if (!rows)
    co_return FailWrap("failed to read file", rows.error());
  if (rows->Size() == 0)
    co_return std::nullopt;
  co_return record::ReadRow<MediaHead>(*rows, 0);
}

// offset counts from 0: the second 64 KiB piece has offset 65536 and is read from position 65537.
// The casts hold offset and length to 32 bits. An offset at or past the end gives an empty string,
// which is not the same as none.
Task<Result<std::optional<std::string>>> MediaRepository::GetPiece(const Context& ctx,
                                                                   const std::string& path,
                                                                   int64_t offset, int64_t length) {
  // substring counts from 1; with the bytes stored out of line uncompressed, it reads only the
  // pieces of the value it returns.
  auto rows = co_await db_->Query(ctx, R"sql(
      SELECT substring(bytes FROM $2::int + 1 FOR $3::int)
      FROM media
      WHERE path = $1)sql",
                                  pg::Args(path, offset, length));
  if (!rows)
    co_return FailWrap("failed to read file", rows.error());
  if (rows->Size() == 0)
    co_return std::nullopt;
  auto bytes = FromHexOutput(rows->Text(0, 0));
  if (!bytes)
    co_return FailWrap("failed to read file", bytes.error());
  co_return std::move(*bytes);
}

}  // namespace repository
