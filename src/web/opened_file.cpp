#include "web/opened_file.h"

#include <utility>

#include "platform/encoding.h"
#include "platform/file_identity.h"
#include "web/shard_path.h"

namespace narv::web {

OpenedFile::OpenedFile(platform::ServedFile f)
    : file(std::move(f.file)),
      failure(f.failure),
      directory(f.info.kind == platform::FileInfo::Kind::Directory),
      regular(f.info.kind == platform::FileInfo::Kind::Regular),
      size(f.info.size),
      modified(f.info.modified) {}

OpenedFile openForServing(const std::string& path) {
  return OpenedFile(platform::openForServing(path));
}

Confinement::Confinement(std::string_view root) : root_(root) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  // A file whose resolved location lies below the root's own name, when
  // that name is absolute with no "." or ".." in it, is inside: a path
  // free of links that starts with the name shows the name is free of
  // them too. Only other files need the root resolved.
  quickRoot_ = isPlainPath(root_, true) && !root_.empty() && root_.front() == '/';
}

OpenedFile Confinement::open(const std::string& path) {
  if (confines()) {
    if (auto beneath = platform::openForServingBeneath(root_, path)) {
      OpenedFile f(std::move(*beneath));
      f.openedInside = true;
      return f;
    }
  }
  return openForServing(path);
}

bool Confinement::contains(const OpenedFile& f, const std::string& path) {
  if (!confines() || f.openedInside) return true;
  auto where = platform::resolvedOpenFile(f.file, path);
  return where && containsResolved(*where);
}

bool Confinement::containsEntry(const std::filesystem::directory_entry& entry) {
  if (!confines() || !platform::isLink(entry)) return true;
  // A link that cannot be resolved (one to nowhere) cannot be shown to
  // stay inside either.
  auto where = platform::resolvedPath(platform::pathToUtf8(entry.path()));
  return where && containsResolved(*where);
}

bool Confinement::containsResolved(const std::string& where) {
  if (quickRoot_ && platform::isWithin(where, root_)) return true;
  if (!resolvedRoot_) resolvedRoot_ = platform::resolvedPath(root_);
  return *resolvedRoot_ && platform::isWithin(where, **resolvedRoot_);
}

}  // namespace narv::web
