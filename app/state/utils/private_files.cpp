#include "app/state/utils/private_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace tarvolen::state {

void makeNewFilesPrivate() { ::umask(077); }

void tightenHome(const QString& home) {
  namespace fs = std::filesystem;
  const fs::path root(home.toStdString());
  std::error_code ec;
  constexpr auto others = fs::perms::group_all | fs::perms::others_all;
  // Only what is open to others is changed, and a file that cannot be changed does not end the walk.
  const auto tighten = [&](const fs::path& p, const fs::file_status& st) {
    if ((st.permissions() & others) == fs::perms::none) return;
    std::error_code failed;
    if (fs::is_directory(st))
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, failed);
    else if (fs::is_regular_file(st))
      fs::permissions(p, others, fs::perm_options::remove, failed);
  };
  tighten(root, fs::symlink_status(root, ec));
  // Links are left alone: what they point at may be outside the home.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    tighten(it->path(), it->symlink_status(ec));
}

}  // namespace tarvolen::state
