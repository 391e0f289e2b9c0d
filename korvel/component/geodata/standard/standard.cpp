/*
 * Reads a whole list file from the home directory and hands its bytes to the router's finders,
 * which pick out one named entry. The path variants only add the file read and then go through the
 * byte variants, so both routes share one lookup. No content is kept between calls, so each load
 * by path reads the file again.
 */
#include "korvel/component/geodata/standard/standard.h"

#include "korvel/common/base/format.h"
#include "korvel/component/geodata/file.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/constant/path/path.h"

namespace korvel::geodata::standard {
namespace {

Result<std::string> readInHome(std::string_view file) {
  auto content = ReadAsset(file);
  // The message carries both the name the caller gave and the underlying cause; the load methods
  // pass it on unchanged.
  if (!content) return Fail(Sprintf("failed to open file: %s, base error: %s", file, content.error()));
  return content;
}

class loader final : public LoaderImplementation {
 public:
  Result<router::DomainList> LoadSiteByPath(std::string_view file, std::string_view list) override {
    auto content = readInHome(file);
    if (!content) return Fail(content.error());
    return LoadSiteByBytes(*content, list);
  }

  Result<router::DomainList> LoadSiteByBytes(std::string_view content, std::string_view list) override {
    return router::FindSiteList(content, list);
  }

  Result<router::CIDRList> LoadIPByPath(std::string_view file, std::string_view code) override {
    auto content = readInHome(file);
    if (!content) return Fail(content.error());
    return LoadIPByBytes(*content, code);
  }

  Result<router::CIDRList> LoadIPByBytes(std::string_view content, std::string_view code) override {
    return router::FindIPList(content, code);
  }
};

// The creator makes a new loader on each call, so no two results share an instance.
const Registrar<LoaderImplementationCreator> kStandard{{"standard"}, [] { return std::make_unique<loader>(); }};

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return ReadWholeFile(path); }

Result<std::string> ReadAsset(std::string_view name) { return ReadFile(constant::Path().HomeDir() + "/" + std::string(name)); }

}  // namespace korvel::geodata::standard
