// Any bytes through the code editor's strict UTF-8 import and the profile form's interval parse: an accepted text
// encodes back to the same bytes; a text the interval field takes always parses, and a parsed interval is the
// text's whole minutes without overflow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include "app/editors/profile_form/code_editor_rules.h"
#include "app/screens/profiles/profile_form_state.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static int argc = 1;
  static char name[] = "fuzz_profile_form_input";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const auto text = tarvolen::editors::decodeStrictUtf8(bytes);
  if (text && text->toUtf8() != bytes) std::abort();
  const QString field = text ? *text : QString::fromLatin1(bytes);
  const auto parsed = tarvolen::screens::profiles::parseIntervalMinutes(field);
  if (tarvolen::screens::profiles::intervalInputAccepted(field) && !field.isEmpty() && !parsed) std::abort();
  if (parsed) {
    bool ok = false;
    const qint64 minutes = field.toLongLong(&ok);
    if (!ok || minutes < 0 || parsed->count() / 60'000'000 != minutes || parsed->count() % 60'000'000 != 0)
      std::abort();
  }
  return 0;
}
