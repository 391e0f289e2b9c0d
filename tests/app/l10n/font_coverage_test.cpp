// Every character of the four tables has a glyph in the interface font that scripts/deps.sh installs
// (fonts-wqy-microhei), so no text of any language shows as boxes.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <QString>

#include "app/l10n/message_rows.h"

namespace tarvolen::l10n {
namespace {

TEST(FontCoverageTest, TheInterfaceFontCoversEveryTable) {
  FcConfig* config = FcInitLoadConfigAndFonts();
  ASSERT_NE(config, nullptr);
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("WenQuanYi Micro Hei"));
  FcObjectSet* objects = FcObjectSetBuild(FC_CHARSET, FC_FILE, nullptr);
  FcFontSet* fonts = FcFontList(config, pattern, objects);
  ASSERT_NE(fonts, nullptr);
  ASSERT_GT(fonts->nfont, 0) << "the interface font is not installed";
  FcCharSet* covered = FcCharSetCreate();
  for (int i = 0; i < fonts->nfont; ++i) {
    FcCharSet* set = nullptr;
    if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &set) == FcResultMatch) FcCharSetMerge(covered, set, nullptr);
  }
  int checked = 0;
  for (int r = 0; r < kMessageRowCount; ++r) {
    for (int column = 0; column < kTableLocaleCount; ++column) {
      const QString text = QString::fromUtf16(kMessageRows[r].text[column]);
      for (char32_t c : text.toUcs4()) {
        if (c < 0x20) continue;  // line breaks
        ++checked;
        EXPECT_TRUE(FcCharSetHasChar(covered, c))
            << "U+" << std::hex << unsigned(c) << " in " << QString::fromUtf16(kMessageRows[r].key).toStdString();
      }
    }
  }
  EXPECT_GT(checked, 10000);
  FcCharSetDestroy(covered);
  FcFontSetDestroy(fonts);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  FcConfigDestroy(config);
}

}  // namespace
}  // namespace tarvolen::l10n
