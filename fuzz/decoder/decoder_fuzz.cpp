// Decodes arbitrary YAML and JSON documents into records with every kind of place.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "korvel/common/structure/json.h"
#include "korvel/common/structure/record.h"
#include "korvel/common/structure/structure.h"
#include "korvel/common/structure/yaml.h"

namespace {

using namespace korvel::structure;

// Kids holds Inner again, so the input decides how deeply records nest. Small spans only -128 to
// 127, so a document number such as 300 cannot fit it.
struct Inner {
  std::string Name;
  int8_t Small = 0;
  std::vector<Inner> Kids;
  using Self = Inner;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::Name, "Name", "name").Required(),
                           record::Field(&Self::Small, "Small", "small"),
                           record::Field(&Self::Kids, "Kids", "kids"));
  }
  KORVEL_RECORD_FIELDS(Inner, "f")
};

struct Outer {
  Inner Base;
  std::string S;
  int64_t I = 0;
  uint16_t U = 0;
  float F = 0;
  double D = 0;
  bool B = false;
  std::optional<int> O;
  std::shared_ptr<Inner> P;
  std::vector<uint8_t> Bytes;
  std::vector<std::string> List;
  std::map<std::string, int> Map;
  std::map<int, std::vector<bool>> IntKeys;
  Value Any;
  std::map<std::string, Value> Rest;
  using Self = Outer;
  static constexpr auto Members() {
    // Base and Rest are the two entries without a document key of their own: Base is embedded, and
    // Rest has an empty key and is marked Remain.
    return std::make_tuple(record::Embed(&Self::Base, "Base"),
                           record::Field(&Self::S, "S", "s").Required(),
                           record::Field(&Self::I, "I", "i"),
                           record::Field(&Self::U, "U", "u"),
                           record::Field(&Self::F, "F", "f"),
                           record::Field(&Self::D, "D", "d"),
                           record::Field(&Self::B, "B", "b"),
                           record::Field(&Self::O, "O", "o"),
                           record::Field(&Self::P, "P", "p"),
                           record::Field(&Self::Bytes, "Bytes", "bytes"),
                           record::Field(&Self::List, "List", "list"),
                           record::Field(&Self::Map, "Map", "map"),
                           record::Field(&Self::IntKeys, "IntKeys", "int-keys"),
                           record::Field(&Self::Any, "Any", "any"),
                           record::Field(&Self::Rest, "Rest", "").Remain());
  }
  KORVEL_RECORD_FIELDS(Outer, "f")
};

// Decodes one value twice, first loose with the default key rewriter, then strict with none. A
// decode error is an accepted outcome, so neither pass checks for success.
void decodeAll(const Value& v) {
  for (bool loose : {true, false}) {
    DecoderSettings s{"f", loose, loose ? &DefaultKeyRewriter() : nullptr};
    // Declared inside the loop so the strict pass starts from an empty record, not from what the
    // loose pass filled in.
    Outer o;
    auto err = Decoder(s).Decode(v, &o);
    // Reading the text is part of the contract: it must always be well-formed.
    volatile size_t n = err.Text().size();
    (void)n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The fuzzer's buffer has no terminating NUL, so the copy takes an explicit size, which also
  // keeps embedded NULs.
  std::string text(reinterpret_cast<const char*>(data), size);
  YAML::Node node;
  bool parsed = true;
  try {
    // yaml-cpp throws on malformed text. Catching that here lets the same bytes still reach the
    // JSON parser below.
    node = YAML::Load(text);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (parsed) {
    // This runs outside the try block, so an exception from the conversion or the decode ends the
    // run as a crash.
    if (auto v = FromYAML(node)) decodeAll(*v);
  }
  boost::system::error_code ec;
  // With ec passed, a syntax error is reported there instead of thrown. Text valid in both
  // formats, such as {"s":"x"}, can reach decodeAll twice, giving four decodes.
  auto jv = boost::json::parse(text, ec);
  if (!ec) {
    if (auto v = FromJSON(jv)) decodeAll(*v);
  }
  return 0;
}
