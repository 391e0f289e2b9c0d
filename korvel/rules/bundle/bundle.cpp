/*
 * Finds one regular file in a 7z archive and streams its data. Open walks the entry headers in
 * order until a path matches, then hands the archive handle, positioned at that entry's data, to
 * an entryFile, which frees it on Close. Until that hand-over, every failing path has to free the
 * handle itself.
 */
#include "korvel/rules/bundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>

#include "korvel/common/base/format.h"
#include "korvel/constant/path/path.h"

namespace korvel::rules::bundle {
namespace {

// Copies the message out, because libarchive's string belongs to the handle: call this before
// archive_read_free.
Error archiveError(archive* a, std::string_view what) {
  const char* s = archive_error_string(a);
  return Error(std::string(what) + ": " + (s ? s : "unknown error"));
}

class entryFile final : public file {
 public:
  entryFile(archive* a, FileInfo info) : a_(a), info_(std::move(info)) {}
  // Close clears a_, so destruction after an explicit Close does nothing; an error at this point
  // is dropped.
  ~entryFile() override { (void)Close(); }

  Result<size_t> Read(std::span<std::byte> buf) override {
    if (!a_) return Fail(ErrClosedPipe());
    // Answered before libarchive is asked, because a count of 0 from it means the end of the entry
    // and would be reported as ErrEOF.
    if (buf.empty()) return 0;
    la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
    if (n < 0) return Fail(archiveError(a_, "read " + info_.Name));
    if (n == 0) return Fail(ErrEOF());
    return static_cast<size_t>(n);
  }

  FileInfo Stat() const override { return info_; }

  Error Close() override {
    if (!a_) return {};
    Error entry, whole;
    if (archive_read_data_skip(a_) != ARCHIVE_OK) entry = archiveError(a_, "close " + info_.Name);
    // The handle is gone after this call, so the message is fixed text instead of one read from
    // the archive.
    if (archive_read_free(a_) != ARCHIVE_OK) whole = Error("close bundle file");
    a_ = nullptr;
    if (entry && whole) return Error::Wrap(entry.Text() + "\n" + whole.Text(), {entry, whole});
    return entry ? entry : whole;
  }

 private:
  archive* a_;
  FileInfo info_;
};

}  // namespace

Result<FilePtr> Open(std::string_view name) {
  std::string path = constant::Path().BundleMRS();
  archive* a = archive_read_new();
  archive_read_support_format_7zip(a);
  archive_read_support_filter_all(a);
  if (archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    auto cause = archiveError(a, "open " + path);
    archive_read_free(a);
    return Fail(Errorf("open bundle file error: %w", cause));
  }
  archive_entry* e = nullptr;
  // The format is only known once the first header is read: a failure there is the archive's.
  for (bool first = true;; first = false) {
    int rc = archive_read_next_header(a, &e);
    if (first && rc != ARCHIVE_OK && rc != ARCHIVE_WARN && rc != ARCHIVE_EOF) {
      auto cause = archiveError(a, "open " + path);
      archive_read_free(a);
      return Fail(Errorf("open bundle file error: %w", cause));
    }
    if (rc == ARCHIVE_EOF) {
      archive_read_free(a);
      return Fail(Errorf("open path in bundle file error: %w", Error("open " + std::string(name) + ": file does not exist")));
    }
    // ARCHIVE_WARN still delivers a usable header, so only worse codes end the search.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      auto cause = archiveError(a, "open " + std::string(name));
      archive_read_free(a);
      return Fail(Errorf("open path in bundle file error: %w", cause));
    }
    const char* p = archive_entry_pathname(e);
    // The match is exact and case-sensitive. A directory of the same name is passed over, and the
    // first of several equal paths wins.
    if (p && name == p && archive_entry_filetype(e) == AE_IFREG) break;
  }
  // A Size of 0 can also mean that the archive records no size, so readers should go on until
  // ErrEOF.
  FileInfo info{std::string(name), archive_entry_size_is_set(e) ? archive_entry_size(e) : 0};
  return std::make_unique<entryFile>(a, std::move(info));
}

// The opener owns its copy of the name and may outlive the caller's string. A missing archive or
// entry shows only when it is called.
std::optional<Opener> MakeBundleFile(std::string name) {
  if (name.empty()) return std::nullopt;
  return Opener([name = std::move(name)] { return Open(name); });
}

}  // namespace korvel::rules::bundle
