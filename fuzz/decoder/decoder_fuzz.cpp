// Decodes arbitrary YAML and JSON documents into records with every kind of place.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "korvel/common/structure/json.h"
#include "korvel/common/structure/structure.h"
#include "korvel/common/structure/yaml.h"

namespace {

using namespace korvel::structure;

struct Inner {
  std::string Name;
  int8_t Small = 0;
  std::vector<Inner> Kids;
  KORVEL_FIELDS(Inner, KORVEL_FIELD(Name, R"(f:"name")"), KORVEL_FIELD(Small, R"(f:"small,omitempty")"),
                KORVEL_FIELD(Kids, R"(f:"kids,omitempty")"));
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
  KORVEL_FIELDS(Outer, KORVEL_EMBED(Base, ""), KORVEL_FIELD(S, R"(f:"s")"), KORVEL_FIELD(I, R"(f:"i,omitempty")"),
                KORVEL_FIELD(U, R"(f:"u,omitempty")"), KORVEL_FIELD(F, R"(f:"f,omitempty")"),
                KORVEL_FIELD(D, R"(f:"d,omitempty")"), KORVEL_FIELD(B, R"(f:"b,omitempty")"),
                KORVEL_FIELD(O, R"(f:"o,omitempty")"), KORVEL_FIELD(P, R"(f:"p,omitempty")"),
                KORVEL_FIELD(Bytes, R"(f:"bytes,omitempty")"), KORVEL_FIELD(List, R"(f:"list,omitempty")"),
                KORVEL_FIELD(Map, R"(f:"map,omitempty")"), KORVEL_FIELD(IntKeys, R"(f:"int-keys,omitempty")"),
                KORVEL_FIELD(Any, R"(f:"any,omitempty")"), KORVEL_FIELD(Rest, R"(f:",remain")"));
};

void decodeAll(const Value& v) {
  for (bool loose : {true, false}) {
    DecoderSettings s{"f", loose, loose ? &DefaultKeyRewriter() : nullptr};
    Outer o;
    auto err = Decoder(s).Decode(v, &o);
    // Reading the text is part of the contract: it must always be well-formed.
    volatile size_t n = err.Text().size();
    (void)n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  YAML::Node node;
  bool parsed = true;
  try {
    node = YAML::Load(text);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (parsed) {
    if (auto v = FromYAML(node)) decodeAll(*v);
  }
  boost::system::error_code ec;
  auto jv = boost::json::parse(text, ec);
  if (!ec) {
    if (auto v = FromJSON(jv)) decodeAll(*v);
  }
  return 0;
}
