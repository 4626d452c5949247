/*
 * Hands reads of stored files to the repository and copies a folder's files into it. The import
 * walks the tree, filters with Importable, reads a file whole and stores it under its path
 * relative to the folder. A file that cannot be read is logged and passed over, while a failed
 * store or listing ends the import with an error. What was copied before stays, and a later run
 * skips it.
 */
#include "internal/media/media_service.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "pkg/http/static.hpp"

namespace service {
namespace {

// A file larger than any upload ever allowed is not a file the service made: left alone.
constexpr std::uintmax_t kLargestImported = 64 << 20;

// Files the import takes: regular files (a link is not followed out of the folder), no half
// written temporary files (".name.xxxx.tmp") or other hidden ones.
bool Importable(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  const std::string name = entry.path().filename().string();
  // is_regular_file follows links, so the is_symlink test is what keeps links out.
  return !entry.is_symlink(ec) && entry.is_regular_file(ec) && !name.starts_with('.') &&
         entry.file_size(ec) <= kLargestImported && !ec;
}

Result<std::string> ReadWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return Fail("cannot open " + file.string());
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return Fail("cannot read " + file.string());
  return bytes;
}

}  // namespace

Task<Result<std::optional<repository::MediaHead>>> MediaService::Head(const Context& ctx,
                                                                      const std::string& path) {
  co_return co_await media_.GetHead(ctx, path);
}

Task<Result<std::optional<std::string>>> MediaService::Piece(const Context& ctx,
                                                             const std::string& path,
                                                             int64_t offset, int64_t length) {
  co_return co_await media_.GetPiece(ctx, path, offset, length);
}

Task<Result<int64_t>> MediaService::ImportFolder(const Context& ctx, const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // No folder means nothing to import, not a failure.
  if (folder.empty() || !fs::is_directory(folder, ec))
    co_return int64_t{0};
  int64_t copied = 0;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
  // A failed listing step ends the loop and leaves ec set for the check below it.
  for (; !ec && it != end; it.increment(ec)) {
    if (!Importable(*it))
      continue;
    auto bytes = ReadWhole(it->path());
    if (!bytes) {
      log_.Warnf("Upload import: %v", bytes.error());
      continue;
    }
    const std::string path = fs::relative(it->path(), folder, ec).generic_string();
    // Skips this file alone: the increment that follows resets ec.
    if (ec || path.empty() || path.starts_with(".."))
      continue;
    // The type is judged from the name and at most the first 512 bytes; a shorter file is passed
    // whole.
    const std::string type = http::ContentTypeFor(path, std::string_view(*bytes).substr(0, 512));
    auto stored = co_await media_.PutIfAbsent(ctx, path, type, *bytes);
    if (!stored)
      co_return FailWrap("failed to import " + path, stored.error());
    copied += *stored ? 1 : 0;
  }
  if (ec)
    co_return Fail("failed to list " + folder + ": " + ec.message());
  co_return copied;
}

}  // namespace service
